// The access-token rule of the client APIs ("/zorvfs", "/share", "/storage", "/ready"), and the
// small request-value helpers every route uses with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

// Empty after ASCII white space (" \t\n\v\f\r") is trimmed from both ends.
bool Blank(std::string_view s);

// A decimal integer of at most 64 bits, optionally signed ("+12", "-3"); nothing else around
// it (" 12" and "12a" fail). `out` is set only on success.
bool ParseInt64(std::string_view s, int64_t& out);

// Whether a request's token passes: non-blank after trimming and, untrimmed, exactly
// `accessToken` (the configured "access_token"). Compared in constant time for every token of
// the configured length, so the time of a refusal tells nothing about the configured token.
// An empty `accessToken` lets nothing pass.
bool ValidAccessToken(std::string_view token, std::string_view accessToken);

}  // namespace utils
