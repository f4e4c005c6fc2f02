// What the loopback fakes of outside services keep of each request they receive, and the
// small decoders they (and the tests reading their records) share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/strings.h"

namespace web {
class Context;
}

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;      // percent-decoded, no query
  std::string target;    // path and query as sent
  std::string rawQuery;  // as sent, without "?"
  // Every header in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the whole body (empty when the fake was told not to keep bodies)
  size_t bodySize = 0;

  // First value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
  // Query keys in the order sent, decoded ("a=1&b=2" -> {a,1},{b,2}).
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;
  std::optional<std::string> Query(std::string_view key) const;
};

// Records the request of `c`, reading its whole body (kept when keepBody).
RecordedRequest Record(web::Context& c, bool keepBody = true);

// "%41+b" -> "A b" (form and query decoding).
std::string UrlDecode(std::string_view s);
// Pairs of an URL-encoded form or query, in order.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view s);

// One part of a multipart/form-data body.
struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string name;      // "name" of Content-Disposition
  std::optional<std::string> filename;  // "filename" when given
  std::string content;
  std::optional<std::string> Header(std::string_view name) const;
};
// Splits a multipart body by the boundary of `contentType`; nullopt when it does not parse
// (no boundary, no final boundary, a part without headers end).
std::optional<std::vector<Part>> ParseMultipart(std::string_view contentType, std::string_view body);

// Case-insensitive ASCII comparison.
using utils::EqualFold;

}  // namespace testsupport
