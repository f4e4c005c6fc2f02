// Anchors: the one opaque blob per application and room that the devices of a room share to
// align their coordinate spaces. Stored as one row of sync_anchor and never looked into.
//
// Routes of the "/sync" group (mounted by live::LiveRouters, in its table order):
//   GET  "/anchor/query/:app/:room"     QuerySeriesMapService
//   POST "/anchor/upload"               UploadSeriesMapService (behind UploadLimit())
//   GET  "/anchor/download/:app/:room"  DownloadSeriesMapService
#pragma once

#include <cstdint>
#include <string_view>

#include "web/context.h"

namespace anchor {

// ---- upload size ----

// Default of the largest anchor accepted: 64 MiB.
inline constexpr uint64_t kDefaultMaxUploadBytes = 64ull << 20;
// What the request body may carry besides the anchor itself (boundaries, part headers, the
// "app" and "room" values).
inline constexpr uint64_t kFormOverheadBytes = 64ull << 10;

// The setting: the largest anchor accepted (0 = the default). Start-up takes it from the
// configuration when the configuration has one; tests set it directly.
void SetMaxUploadBytes(uint64_t n);
uint64_t MaxUploadBytesSetting();
// The limit in force: the setting, but never more than one LONGBLOB holds nor what one
// statement to the database may carry (its max_allowed_packet less the statement's own
// bytes), read from the server once it answers.
uint64_t MaxUploadBytes();
// Forgets what the database said (tests that switch databases).
void ResetServerLimit();

// The per-route middleware of the upload: bounds the body while it streams in, so an
// oversized upload is refused with 413 before it is read, spooled or stored.
web::Middleware UploadLimit();

// ---- routes ----

void QuerySeriesMapService(web::Context& c);
void UploadSeriesMapService(web::Context& c);
void DownloadSeriesMapService(web::Context& c);

// ---- helpers ----

// An application id: an optional sign and base-10 digits, within the signed 64-bit range.
bool ParseAppId(std::string_view text, int64_t* out);
// Empty after white space is trimmed from both ends.
bool IsBlank(std::string_view text);

}  // namespace anchor
