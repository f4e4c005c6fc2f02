#include "testsupport/recorded.h"

#include <algorithm>
#include <cctype>

#include "web/conn.h"
#include "web/context.h"

namespace testsupport {

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::QueryPairs() const {
  return ParsePairs(rawQuery);
}

std::optional<std::string> RecordedRequest::Query(std::string_view key) const {
  for (auto& [k, v] : QueryPairs())
    if (k == key) return v;
  return std::nullopt;
}

RecordedRequest Record(web::Context& c, bool keepBody) {
  RecordedRequest r;
  r.method = c.Method();
  r.path = c.Path();
  r.target = c.RequestURI();
  r.rawQuery = c.RawQuery();
  for (const auto& f : c.RequestHeaders())
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The connection's read buffer is only as large as the request head needed (512 bytes), and
  // the server reads as much as the buffer holds: bodies of megabytes would arrive in
  // thousands of 512-byte reads. Room for 64 KiB lets each read take a full piece.
  c.Connection().buf.reserve(size_t(1) << 16);
  if (keepBody) {
    // Straight into one buffer with room for the stated size, in the largest pieces the
    // connection gives, grown piece by piece so that the sender never waits on us touching
    // megabytes of fresh memory first: blocks of 4 MiB arrive here by the hundred in the load
    // tools.
    constexpr size_t kMax = size_t(2) << 30;
    constexpr size_t kPiece = size_t(1) << 16;
    const int64_t stated = c.ContentLength();
    std::string body;
    if (stated > 0) body.reserve(std::min(size_t(stated), kMax));
    size_t have = 0;
    bool ok = true;
    for (;;) {
      if (have >= kMax) {
        char probe;
        ok = c.ReadBody(&probe, 1) == 0;  // more than the limit: no body at all
        break;
      }
      body.resize(have + std::min(kPiece, kMax - have));
      long n = c.ReadBody(body.data() + have, body.size() - have);
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += size_t(n);
    }
    if (ok) {
      body.resize(have);
      r.body = std::move(body);
    }
    r.bodySize = r.body.size();
  } else {
    char buf[1 << 16];
    long n;
    while ((n = c.ReadBody(buf, sizeof buf)) > 0) r.bodySize += size_t(n);
  }
  return r;
}

std::string UrlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view kv = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) out.emplace_back(UrlDecode(kv), "");
    else out.emplace_back(UrlDecode(kv.substr(0, eq)), UrlDecode(kv.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> Part::Header(std::string_view n) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, n)) return v;
  return std::nullopt;
}

namespace {

// Value of parameter `key` in a header value like `form-data; name="a"; filename="b"`.
std::optional<std::string> Param(std::string_view v, std::string_view key) {
  size_t pos = 0;
  while ((pos = v.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < v.size() && v[pos] == ' ') ++pos;
    size_t eq = v.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = v.substr(pos, eq - pos);
    size_t vs = eq + 1;
    std::string val;
    if (vs < v.size() && v[vs] == '"') {
      size_t i = vs + 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        val.push_back(v[i]);
      }
      pos = i;
    } else {
      size_t end = v.find(';', vs);
      val = std::string(v.substr(vs, end == std::string_view::npos ? std::string_view::npos : end - vs));
      pos = vs;
    }
    if (EqualFold(k, key)) return val;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Part>> ParseMultipart(std::string_view contentType, std::string_view body) {
  auto boundary = Param(contentType, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  std::vector<Part> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return parts;  // final boundary
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    if (hend == std::string_view::npos) return std::nullopt;
    Part p;
    std::string_view hs = body.substr(pos, hend - pos);
    while (!hs.empty()) {
      size_t e = hs.find("\r\n");
      std::string_view line = hs.substr(0, e);
      hs = e == std::string_view::npos ? std::string_view() : hs.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view val = line.substr(colon + 1);
      while (!val.empty() && val.front() == ' ') val.remove_prefix(1);
      p.headers.emplace_back(std::string(line.substr(0, colon)), std::string(val));
    }
    if (auto cd = p.Header("Content-Disposition")) {
      p.name = Param(*cd, "name").value_or("");
      p.filename = Param(*cd, "filename");
    }
    size_t cstart = hend + 4;
    size_t next = body.find("\r\n" + delim, cstart);
    if (next == std::string_view::npos) return std::nullopt;
    p.content = std::string(body.substr(cstart, next - cstart));
    parts.push_back(std::move(p));
    pos = next + 2;
  }
}

}  // namespace testsupport
