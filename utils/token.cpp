/*
 * Checks request values as plain text: blankness, whole-string integers and the access token.
 */
#include "utils/token.h"

#include <openssl/crypto.h>

#include <charconv>

namespace utils {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand; without this test
    // "+-5" would parse as -5.
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool ValidAccessToken(std::string_view token, std::string_view accessToken) {
  if (Blank(token) || accessToken.empty() || token.size() != accessToken.size()) return false;
  return CRYPTO_memcmp(token.data(), accessToken.data(), token.size()) == 0;
}

}  // namespace utils
