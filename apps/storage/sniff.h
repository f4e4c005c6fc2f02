// Content-type detection from the bytes themselves (the first 512 at most), in the forms that
// clients of the file store know: "image/jpeg", "text/plain; charset=utf-8",
// "application/octet-stream", ...
#pragma once

#include <string>
#include <string_view>

namespace storage {

inline constexpr size_t kSniffLen = 512;

// Never fails: content that nothing recognises is "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace storage
