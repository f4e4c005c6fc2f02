// File replies: whole files, byte ranges (one range as 206, several as multipart/byteranges)
// and the conditional requests of HTTP/1.1, checked in the standard order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "web/conn.h"
#include "web/context.h"

namespace web {

namespace {

// kNone means the header is absent or blank, so the next check in the order decides; kFalse means
// it was sent and nothing in it matched.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result is a view into the caller's string, so that string has to outlive it.
  return s;
}

// Next entity tag of an If-Match / If-None-Match list; sets rest. Empty when malformed.
std::string_view ScanETag(std::string_view s, std::string_view& rest) {
  // For `W/"a", "b"` this returns `W/"a"` with its prefix and quotes and sets rest to `, "b"`.
  // rest is left alone when the tag is malformed.
  s = TrimOWS(s);
  size_t start = 0;
  if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') start = 2;
  // start is 2 only when s has at least two characters, so the subtraction can't wrap. The
  // shortest tag accepted is a pair of quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // char may be signed, which would make bytes from 0x80 up negative; the cast lets them
    // through. Spaces and control characters make the tag malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || static_cast<unsigned char>(c) >= 0x80))
      return {};
  }
  return {};
}

// A weak tag fails even against itself: `W/"a"` starts with W, not with a quote.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Stops at the first match. A malformed tag ends the scan with kFalse, which gives 412 for
// If-Match and leaves the request unconditional for If-None-Match.
Cond MatchList(std::string_view list, std::string_view etag, bool weak) {
  list = TrimOWS(list);
  if (list.empty()) return Cond::kNone;
  Cond result = Cond::kFalse;
  while (!list.empty()) {
    list = TrimOWS(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // The file is known to exist by the time the lists are checked, so "*" matches whatever its
    // tag is.
    if (list[0] == '*') return Cond::kTrue;
    std::string_view rest;
    std::string_view tag = ScanETag(list, rest);
    if (tag.empty()) break;
    if (weak ? WeakMatch(tag, etag) : StrongMatch(tag, etag)) return Cond::kTrue;
    list = rest;
  }
  return result;
}

struct Range {
  // ParseRanges clips both values to the file: "0-99" of 1000 bytes becomes start 0, length 100.
  int64_t start, length;
};

// Parses "bytes=a-b,c-,-n". Returns false when malformed; `noOverlap` when every range lies
// past the end.
bool ParseRanges(std::string_view s, int64_t size, std::vector<Range>& out, bool& noOverlap) {
  noOverlap = false;
  // No header gives success with no ranges, which the caller answers with the whole file.
  if (s.empty()) return true;
  if (s.substr(0, 6) != "bytes=") return false;
  s.remove_prefix(6);
  bool anyOverlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = TrimOWS(ra.substr(0, dash)), b = TrimOWS(ra.substr(dash + 1));
    auto num = [](std::string_view d, int64_t& v) {
      // Eighteen digits stay below the int64_t limit, so the multiplication can't overflow. A
      // longer number makes the whole header malformed.
      if (d.empty() || d.size() > 18) return false;
      v = 0;
      for (char c : d) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    Range r{};
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return false;
      if (n == 0) continue;  // "-0" selects nothing
      // With size 1000, "-200" gives start 800 and length 200, while "-1500" is cut to the whole
      // file.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t st;
      if (!num(a, st)) return false;
      // One range past the end doesn't spoil the others; noOverlap is set only if none is left.
      if (st >= size) continue;  // past the end: not satisfiable
      r.start = st;
      if (b.empty()) {
        r.length = size - st;
      } else {
        int64_t en;
        if (!num(b, en) || st > en) return false;
        // The end is inclusive: "900-5000" of 1000 bytes becomes 900 to 999, length 100.
        if (en >= size) en = size - 1;
        r.length = en - st + 1;
      }
    }
    anyOverlap = true;
    out.push_back(r);
  }
  if (!anyOverlap && out.empty()) noOverlap = true;
  return true;
}

bool SendRange(int fd, int64_t start, int64_t length, ResponseWriter& w) {
  if (auto sent = w.SendFile(fd, start, length)) return *sent;
  static constexpr size_t kChunk = 256 * 1024;
  std::string buf;
  buf.resize(std::min<int64_t>(kChunk, std::max<int64_t>(length, 1)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, start);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us
    if (!w.Write(std::string_view(buf.data(), n))) return false;
    start += n;
    length -= n;
  }
  return true;
}

}  // namespace

FileReply Context::File(const std::string& path) {
  if (Written()) return FileReply::kSendFailed;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileReply::kOpenFailed;
  FileReply r = ServeContent(fd, path, nullptr);
  ::close(fd);
  return r;
}

FileReply Context::FileFd(int fd, std::string_view nameForType, const struct ::stat* known) {
  if (Written()) return FileReply::kSendFailed;
  return ServeContent(fd, nameForType, known);
}

FileReply Context::ServeContent(int fd, std::string_view nameForType, const struct ::stat* known) {
  struct stat stt;
  if (known != nullptr) stt = *known;
  else if (::fstat(fd, &stt) != 0) return FileReply::kOpenFailed;
  if (!S_ISREG(stt.st_mode)) return FileReply::kOpenFailed;
  const int64_t size = stt.st_size;
  const int64_t mtime = stt.st_mtime;
  auto& h = writer_->Header();
  const bool getOrHead = method_ == "GET" || method_ == "HEAD";
  auto done = [&]() { return writer_->Finish() ? FileReply::kSent : FileReply::kSendFailed; };

  // A time with no four-digit year sends no "Last-Modified" rather than a wrong one.
  if (mtime > 0) {
    if (std::string lm = HttpDate(mtime); !lm.empty()) h.set(bhttp::field::last_modified, lm);
  }
  if (h.find(bhttp::field::etag) == h.end())
    h.set(bhttp::field::etag, fmt::format("\"{:x}-{:x}\"", mtime, size));
  const std::string etag(h[bhttp::field::etag]);

  auto notModified = [&] {
    h.erase(bhttp::field::content_type);
    h.erase(bhttp::field::content_length);
    h.erase(bhttp::field::content_encoding);
    writer_->WriteHeader(304);
    return done();
  };
  auto failed412 = [&] {
    h.erase(bhttp::field::content_type);
    h.set(bhttp::field::content_length, "0");
    writer_->WriteHeader(412);
    return done();
  };
  // Preconditions: If-Match, else If-Unmodified-Since; then If-None-Match, else
  // If-Modified-Since (GET and HEAD only).
  Cond c = MatchList(Header("If-Match"), etag, false);
  if (c == Cond::kNone) {
    std::string ius = Header("If-Unmodified-Since");
    if (!ius.empty() && mtime > 0) {
      int64_t t = ParseHttpDate(ius);
      if (t >= 0) c = mtime <= t ? Cond::kTrue : Cond::kFalse;
    }
  }
  if (c == Cond::kFalse) return failed412();
  Cond inm = MatchList(Header("If-None-Match"), etag, true);
  if (inm == Cond::kTrue) {
    if (getOrHead) return notModified();
    return failed412();
  }
  if (inm == Cond::kNone && getOrHead) {
    std::string ims = Header("If-Modified-Since");
    if (!ims.empty() && mtime > 0) {
      int64_t t = ParseHttpDate(ims);
      if (t >= 0 && mtime <= t) return notModified();
    }
  }
  // Ranges are honoured whatever the method (a POST download too); If-Range only on GET/HEAD.
  std::string rangeHeader = Header("Range");
  if (!rangeHeader.empty() && getOrHead) {
    std::string ir = std::string(TrimOWS(Header("If-Range")));
    if (!ir.empty()) {
      bool keep;
      if (ir[0] == '"' || ir.rfind("W/", 0) == 0) {
        keep = StrongMatch(ir, etag);
      } else {
        int64_t t = ParseHttpDate(ir);
        keep = t >= 0 && mtime > 0 && mtime == t;
      }
      if (!keep) rangeHeader.clear();
    }
  }

  if (h.find(bhttp::field::content_type) == h.end())
    h.set(bhttp::field::content_type, ContentTypeByName(nameForType));
  std::string ctype(h[bhttp::field::content_type]);

  std::vector<Range> ranges;
  bool noOverlap = false;
  if (!ParseRanges(rangeHeader, size, ranges, noOverlap) || noOverlap) {
    if (noOverlap) h.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
    std::string body = noOverlap ? "invalid range: failed to overlap" : "invalid range";
    h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    h.set(bhttp::field::content_length, std::to_string(body.size()));
    h.erase(bhttp::field::etag);
    h.erase(bhttp::field::last_modified);
    writer_->WriteHeader(416);
    writer_->Write(body);
    return done();
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) ranges.clear();  // asks for more than the file: send it whole

  h.set(bhttp::field::accept_ranges, "bytes");
  const bool encoded = h.find(bhttp::field::content_encoding) != h.end();
  bool head = method_ == "HEAD";
  if (ranges.size() == 1) {
    const Range& r = ranges[0];
    h.set(bhttp::field::content_range,
          fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    if (!encoded) h.set(bhttp::field::content_length, std::to_string(r.length));
    writer_->WriteHeader(206);
    if (!head && !SendRange(fd, r.start, r.length, *writer_)) {
      AbortConnection();
      writer_->Finish();
      return FileReply::kSendFailed;
    }
    return done();
  }
  if (ranges.size() > 1) {
    std::mt19937_64 rng(std::random_device{}());
    std::string boundary = fmt::format("{:016x}{:016x}", rng(), rng());
    std::vector<std::string> heads;
    int64_t total = 0;
    for (const auto& r : ranges) {
      heads.push_back(fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                  boundary, r.start, r.start + r.length - 1, size, ctype));
      total += heads.back().size() + r.length;
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += tail.size();
    h.set(bhttp::field::content_type, "multipart/byteranges; boundary=" + boundary);
    if (!encoded) h.set(bhttp::field::content_length, std::to_string(total));
    writer_->WriteHeader(206);
    if (!head) {
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (!writer_->Write(heads[i]) ||
            !SendRange(fd, ranges[i].start, ranges[i].length, *writer_)) {
          AbortConnection();
          writer_->Finish();
          return FileReply::kSendFailed;
        }
      }
      writer_->Write(tail);
    }
    return done();
  }
  if (!encoded) h.set(bhttp::field::content_length, std::to_string(size));
  writer_->WriteHeader(200);
  if (!head && !SendRange(fd, 0, size, *writer_)) {
    AbortConnection();
    writer_->Finish();
    return FileReply::kSendFailed;
  }
  return done();
}

}  // namespace web
