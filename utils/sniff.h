// The content type of bytes, from the bytes themselves: the rules of the WHATWG MIME Sniffing
// Standard for a resource of unknown type, over the first 512 bytes at most. What the file
// store records for stored files and the picture server for pictures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

inline constexpr size_t kSniffLen = 512;

// In order: the HTML, XML and PDF patterns (after leading white space), PostScript, the
// byte-order marks (text/plain with its charset), images, audio and video (MP4 and WebM by
// their signatures), fonts and archives; then "text/plain; charset=utf-8" when none of the
// bytes is a binary one, else "application/octet-stream". Text types carry
// "; charset=utf-8". Never fails; empty data is "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view data);

}  // namespace utils
