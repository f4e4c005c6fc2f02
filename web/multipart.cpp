// Streaming multipart/form-data reader: fields go to memory (bounded), file parts straight to
// temporary files, so an upload of any size needs only a fixed amount of memory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "utils/strings.h"
#include "web/conn.h"
#include "web/context.h"

namespace web {

namespace {

using utils::ToLower;

using utils::TrimSpace;

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"` (keys
// lower-cased). Returns the value before the first ';'.
std::string ParseParams(std::string_view v, std::map<std::string, std::string>& params) {
  size_t semi = v.find(';');
  std::string first = ToLower(TrimSpace(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t ks = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    std::string key = ToLower(TrimSpace(v.substr(ks, i - ks)));
    std::string val;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          // Only a special character is escaped; other backslashes stay (Windows paths).
          if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] != '\0' &&
              std::strchr("()<>@,;:\\\"/[]?=", v[i + 1]))
            ++i;
          val.push_back(v[i++]);
        }
        if (i < v.size()) ++i;  // closing quote
        while (i < v.size() && v[i] != ';') ++i;
      } else {
        size_t vs = i;
        while (i < v.size() && v[i] != ';') ++i;
        val = std::string(TrimSpace(v.substr(vs, i - vs)));
      }
    }
    if (!key.empty() && !params.count(key)) params[key] = val;
  }
  return first;
}

// Base name of a client-sent file name: clients on any system may send a path, and the name
// is later used to name stored files, so no directory part survives.
std::string BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  return std::string(name);
}

// The bytes of the body seen but not yet consumed: [pos, size) of a growable raw buffer
// (no zero-filling on growth: this is the hot path of every upload).
class Window {
 public:
  explicit Window(Context& c) : c_(c) {}
  std::string_view View() const { return {data_.get() + pos_, size_ - pos_}; }
  size_t Avail() const { return size_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  const char* Ptr() const { return data_.get() + pos_; }
  void Append(std::string_view s) {
    Reserve(s.size());
    std::memcpy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }
  // Reads up to 64 KiB more; false at the end of the body or on failure (see failed()).
  bool Fill() {
    if (eof_) return false;
    Reserve(kChunk);
    long n = c_.ReadBody(data_.get() + size_, kChunk);
    if (n <= 0) {
      eof_ = true;
      failed_ = n < 0;
      return false;
    }
    size_ += static_cast<size_t>(n);
    return true;
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  void Reserve(size_t more) {
    if (pos_ > 0 && (pos_ == size_ || cap_ - size_ < more)) {
      std::memmove(data_.get(), data_.get() + pos_, size_ - pos_);
      size_ -= pos_;
      pos_ = 0;
    }
    if (cap_ - size_ >= more) return;
    size_t ncap = std::max(cap_ * 2, size_ + more + kChunk);
    std::unique_ptr<char[]> n(new char[ncap]);
    if (size_) std::memcpy(n.get(), data_.get(), size_);
    data_ = std::move(n);
    cap_ = ncap;
  }
  Context& c_;
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0, size_ = 0, pos_ = 0;
  bool eof_ = false, failed_ = false;
};

bool WriteAllFd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

utils::Status Context::ParseMultipartFormImpl() {
  std::map<std::string, std::string> ctParams;
  std::string media = ParseParams(Header("Content-Type"), ctParams);
  if (media != "multipart/form-data" && media != "multipart/mixed")
    return utils::Status::Error("request Content-Type isn't multipart/form-data");
  std::string boundary = ctParams["boundary"];
  if (boundary.empty() || boundary.size() > 200)
    return utils::Status::Error("no multipart boundary param in Content-Type");

  const std::string delim = "\r\n--" + boundary;  // ends every part's content
  const size_t kMaxFieldBytes = 10u << 20;
  const size_t kMaxHeaderBytes = 16 * 1024;
  size_t fieldBytes = 0;
  Window w(*this);
  // The body starts with "--boundary"; a leading CRLF lets one delimiter form serve all.
  w.Append("\r\n");

  auto readErr = [&](const char* what) {
    if (bodyTooLarge_ || w.failed()) return bodyError_;
    return utils::Status::Errorf("multipart: {}", what);
  };
  auto need = [&](size_t n) {
    while (w.Avail() < n)
      if (!w.Fill()) return false;
    return true;
  };

  // Preamble up to the first delimiter.
  for (;;) {
    size_t at = w.View().find(delim);
    if (at != std::string_view::npos) {
      w.Consume(at + delim.size());
      break;
    }
    if (w.Avail() >= delim.size()) w.Consume(w.Avail() - (delim.size() - 1));
    if (!w.Fill()) return readErr("NextPart: EOF");
  }

  for (;;) {
    // After a delimiter: "--" ends the body, else optional white space and CRLF.
    if (!need(2)) return readErr("unexpected EOF");
    if (w.View().substr(0, 2) == "--") break;
    for (;;) {
      while (w.Avail() > 0 && (w.View()[0] == ' ' || w.View()[0] == '\t')) w.Consume(1);
      if (w.Avail() > 0) break;
      if (!w.Fill()) return readErr("unexpected EOF");
    }
    if (!need(2)) return readErr("unexpected EOF");
    if (w.View().substr(0, 2) != "\r\n")
      return utils::Status::Error("multipart: expecting a new Part; got invalid data");
    w.Consume(2);

    // Part headers up to the empty line.
    std::string headerBlock;
    for (;;) {
      if (w.Avail() >= 2 && w.View().substr(0, 2) == "\r\n") {
        w.Consume(2);
        break;
      }
      size_t end = w.View().find("\r\n\r\n");
      if (end != std::string_view::npos) {
        headerBlock = std::string(w.View().substr(0, end));
        w.Consume(end + 4);
        break;
      }
      if (w.Avail() > kMaxHeaderBytes)
        return utils::Status::Error("multipart: part headers too large");
      if (!w.Fill()) return readErr("unexpected EOF in part headers");
    }
    web::FormFile part;
    {
      size_t i = 0;
      while (i < headerBlock.size()) {
        size_t e = headerBlock.find("\r\n", i);
        if (e == std::string::npos) e = headerBlock.size();
        std::string_view line(headerBlock.data() + i, e - i);
        i = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
          return utils::Status::Error("multipart: malformed MIME header line");
        part.header.insert(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
      }
    }
    std::map<std::string, std::string> cd;
    {
      auto it = part.header.find("Content-Disposition");
      if (it != part.header.end()) ParseParams(it->value(), cd);
    }
    part.field = cd["name"];
    std::string rawName = cd["filename"];
    part.filename = rawName.empty() ? std::string() : BaseName(rawName);
    {
      auto it = part.header.find("Content-Type");
      if (it != part.header.end()) part.contentType = std::string(it->value());
    }
    const bool isFile = !rawName.empty();
    const bool keep = !part.field.empty();
    int fd = -1;
    std::string value;
    if (isFile && keep) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "multipart-XXXXXX").string();
      fd = ::mkstemp(tmpl.data());
      if (fd < 0)
        return utils::Status::Errorf("multipart: cannot create temporary file: {}",
                                     std::strerror(errno));
      part.path = tmpl;
      files_.push_back(part);  // registered at once so that it is removed in every outcome
    }
    auto sink = [&](const char* p, size_t n) -> utils::Status {
      if (!keep || n == 0) return {};
      if (isFile) {
        bool over = false;
        if (filePartLimit_ > 0 && files_.back().size + n > filePartLimit_) {
          // One byte past the limit shows the part is too large; nothing more is read.
          n = static_cast<size_t>(filePartLimit_ + 1 - std::min(files_.back().size, filePartLimit_ + 1));
          over = true;
        }
        if (!WriteAllFd(fd, p, n))
          return utils::Status::Errorf("multipart: writing temporary file: {}",
                                       std::strerror(errno));
        files_.back().size += n;
        if (over) {
          filePartTooLarge_ = true;
          CloseAfterReply();  // the rest of the body stays unread
          return utils::Status::Errorf("multipart: file part \"{}\" larger than {} bytes", part.field,
                                       filePartLimit_);
        }
        return {};
      }
      fieldBytes += n;
      if (fieldBytes > kMaxFieldBytes) return utils::Status::Error("multipart: message too large");
      value.append(p, n);
      return {};
    };
    utils::Status st;
    for (;;) {
      std::string_view v = w.View();
      size_t at = v.find(delim);
      if (at != std::string_view::npos) {
        st = sink(v.data(), at);
        w.Consume(at + delim.size());
        break;
      }
      // Keep a tail that may hold the start of the delimiter.
      if (v.size() >= delim.size()) {
        size_t emit = v.size() - (delim.size() - 1);
        st = sink(v.data(), emit);
        w.Consume(emit);
        if (!st.ok()) break;
      }
      if (!w.Fill()) {
        st = readErr("unexpected EOF");
        break;
      }
    }
    if (fd >= 0) ::close(fd);
    if (!st.ok()) return st;
    if (keep && !isFile) {
      postForm_[part.field].push_back(value);
      form_[part.field].push_back(std::move(value));
    }
  }
  // Epilogue after the closing delimiter is ignored.
  return {};
}

}  // namespace web
