/*
 * Decides whether request text is blank, is the configured access token, or is a whole 64-bit
 * integer.
 */
#include "apps/storage/token.h"

#include <charconv>

#include "config/config.h"

namespace storage {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

bool ValidToken(std::string_view token) {
  // Checked first, so a blank configured token matches nothing.
  if (Blank(token)) return false;
  const std::string& want = config::CONFIGS.AccessToken;
  if (token.size() != want.size()) return false;
  unsigned char diff = 0;  // the same time for every wrong token of the right length
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ want[i]);
  return diff == 0;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus goes here; without the second check "+-3"
  // would read as -3.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // "12x" stops short of the end and 2^63 is out of range; both leave out untouched.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace storage
