// Bounded gunzip for content from outside: stops as soon as the output would pass `limit`,
// so a small compressed body cannot expand into gigabytes.
#pragma once

#include <string>
#include <string_view>

#include "utils/status.h"

namespace block {

// All members of a gzip stream (several concatenated members are read one after the other).
// More than `limit` decompressed bytes fail with "gzip: content exceeds <limit> bytes";
// a bad header, bad data, a bad checksum, trailing junk or a truncated stream fail too.
utils::Result<std::string> GunzipLimited(std::string_view in, size_t limit);

}  // namespace block
