// The access-token rule of the client APIs, and the blank rule of request values.
#pragma once

#include <cstdint>
#include <string_view>

namespace storage {

// Empty after white space is trimmed from both ends.
bool Blank(std::string_view s);
// Non-blank and, untrimmed, exactly the configured access token.
bool ValidToken(std::string_view token);
// A decimal integer of at most 64 bits, optionally signed ("+12", "-3"); nothing else around it.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace storage
