// Percent-decoding of paths, query components and forms, and the HTTP date parser and writer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "web/context.h"

namespace {

std::string PercentEncodeAll(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  // Escapes letters and digits too, so the text triples in length: the byte 0x2F becomes "%2F",
  // high half first.
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool ok = false;
  const std::string path = web::PathUnescape(text, &ok);
  // Decoding can only shrink a text, since "%41" is three bytes for one; this must hold even when
  // ok comes back false.
  FUZZ_CHECK(path.size() <= text.size());
  const std::string query = web::QueryUnescape(text);
  FUZZ_CHECK(query.size() <= text.size());
  // Without a percent sign the path decoder must change nothing, plus signs included. The query
  // decoder is held to that only when no plus sign is present either.
  if (text.find('%') == std::string_view::npos) {
    FUZZ_CHECK(ok && path == text);
    if (text.find('+') == std::string_view::npos) FUZZ_CHECK(query == text);
  }
  // Every byte escaped comes back as it was.
  const std::string escaped = PercentEncodeAll(text);
  FUZZ_CHECK(web::PathUnescape(escaped, &ok) == text && ok);
  FUZZ_CHECK(web::QueryUnescape(escaped) == text);

  size_t amps = 0;
  for (char c : text) amps += c == '&';
  const auto pairs = web::ParseQuery(text);
  // One ampersand parts at most two pairs: "a=1&b=2" has one and gives two.
  FUZZ_CHECK(pairs.size() <= amps + 1);
  for (const auto& [k, v] : pairs) FUZZ_CHECK(k.size() + v.size() <= text.size());

  // Dates: what the writer writes, the parser reads back.
  const int64_t t = web::ParseHttpDate(text);
  // Times are compared, not texts, so an accepted date need not be spelled as the writer spells
  // it.
  if (t >= 0) {
    const std::string again = web::HttpDate(t);
    if (!again.empty()) FUZZ_CHECK(web::ParseHttpDate(again) == t);
  }
  if (size >= 8) {
    int64_t secs;
    // Copied bytewise because data may not be aligned for an int64_t.
    std::memcpy(&secs, data, sizeof secs);
    const std::string d = web::HttpDate(secs);
    if (!d.empty()) {
      FUZZ_CHECK(d.size() == 29);
      FUZZ_CHECK(web::ParseHttpDate(d) == secs);
    }
  }
  return 0;
}
