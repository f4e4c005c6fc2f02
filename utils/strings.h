// Small text helpers several packages share: ASCII case folding, case-blind JSON keys and
// query escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// ASCII lower case of one byte (other bytes as they are), whatever the process locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Equal without regard to ASCII case (keys of the cloud's JSON, headers, column names).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// ASCII white space (" \t\n\v\f\r") trimmed from both ends.
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The value under `key` in a JSON object (nlohmann::json): the exact key first, then the first
// key equal to it without regard to case; nullptr when there is none or `obj` is no object.
template <class Json>
const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &it.value();
  return nullptr;
}

// A JSON integer (nlohmann::json) as a 64-bit signed number; false for anything else, and for
// an unsigned value above INT64_MAX, which would otherwise wrap round to a negative number.
template <class Json>
bool JsonInt64(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.template get<int64_t>();
  return true;
}

// A form or query value as a browser sends it: letters, digits and "-_.~" as they are,
// space as "+", every other byte as "%XX".
inline std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace utils
