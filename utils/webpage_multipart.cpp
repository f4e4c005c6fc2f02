// The multipart bodies of file uploads, written on a thread of their own and streamed out
// through a pipe while the request sends them.
#include <openssl/rand.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/chan.h"
#include "utils/webpage_internal.h"

namespace utils {

using namespace webpage_internal;

namespace {

std::string RandomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fprintf(stderr, "webpage: secure random source failed\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The multipart layout the peers expect: parts framed by "--boundary", part headers in
// name order, a final "--boundary--".
class MultipartWriter {
 public:
  explicit MultipartWriter(std::function<Status(std::string_view)> out, std::string boundary = RandomBoundary())
      : out_(std::move(out)), boundary_(std::move(boundary)) {}
  const std::string& Boundary() const { return boundary_; }
  std::string FormDataContentType() const {
    return "multipart/form-data; boundary=" + boundary_;
  }
  Status WriteField(std::string_view name, std::string_view value) {
    if (Status s = Part("form-data; name=\"" + EscapeQuotes(name) + "\"", ""); !s.ok()) return s;
    return out_(value);
  }
  Status CreateFormFile(std::string_view field, std::string_view file) {
    return Part("form-data; name=\"" + EscapeQuotes(field) + "\"; filename=\"" +
                    EscapeQuotes(file) + "\"",
                "application/octet-stream");
  }
  Status Write(std::string_view data) { return out_(data); }
  Status Close() { return out_("\r\n--" + boundary_ + "--\r\n"); }

 private:
  Status Part(const std::string& disposition, const std::string& type) {
    std::string h = first_ ? "--" + boundary_ + "\r\n" : "\r\n--" + boundary_ + "\r\n";
    first_ = false;
    h += "Content-Disposition: " + disposition + "\r\n";
    if (!type.empty()) h += "Content-Type: " + type + "\r\n";
    h += "\r\n";
    return out_(h);
  }
  std::function<Status(std::string_view)> out_;
  std::string boundary_;
  bool first_ = true;
};

// Copies `r` into the multipart writer in 32 KiB pieces.
Status CopyInto(MultipartWriter& w, Reader& r) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return OkStatus();
    if (Status s = w.Write(std::string_view(buf.data(), *n)); !s.ok()) return s;
  }
}

std::string BaseName(const std::string& path) {
  size_t i = path.find_last_of('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

// Sends the request with a multipart body that `parts` writes, on a thread of its own, while
// the request streams it out through a pipe: a file of any size goes with flat memory.
Status StreamMultipart(WebPage& page, bool asFile, const std::function<Status(MultipartWriter&)>& parts,
                       std::string boundary = RandomBoundary()) {
  auto pipe = std::make_shared<Pipe>();
  auto mw = std::make_shared<MultipartWriter>([pipe](std::string_view d) { return pipe->Write(d); },
                                              std::move(boundary));
  page.BodyType = mw->FormDataContentType();
  page.Body = std::make_shared<PipeReader>(pipe);
  Chan<Status> done(1);
  std::thread writer([&, pipe, mw] {
    Status s = parts(*mw);
    pipe->CloseWrite(s);  // a failure ends the body without its final boundary
    done.Send(s);
  });
  Status sent = asFile ? page.DoRequestFile() : page.DoRequest();
  pipe->CloseRead();  // stops a writer that is still writing
  writer.join();
  page.Body.reset();
  if (!sent.ok()) return sent;
  return *done.Recv();
}
}  // namespace

utils::Status WebPage::PostFile() {
  if (!File) return utils::Status::Error("invalid multipart file.");
  if (Trim(FieldName, " ").empty()) return utils::Status::Error("FieldName can not be empty.");
  if (Trim(FileName, " ").empty()) return utils::Status::Error("FileName can not be empty.");
  return StreamMultipart(*this, /*asFile=*/true, [this](MultipartWriter& mw) {
    utils::Status s;
    for (const auto& [k, v] : Fields) {
      s = mw.WriteField(k, v);
      if (!s.ok()) break;
    }
    if (s.ok()) s = mw.CreateFormFile(FieldName, FileName);
    if (s.ok()) s = CopyInto(mw, *File);
    if (s.ok()) s = mw.Close();
    return s;
  });
}

namespace {
std::mutex openerMu;
MultipartOpener& Opener() {
  static MultipartOpener opener;
  return opener;
}
}  // namespace

MultipartOpener SetMultipartOpener(MultipartOpener opener) {
  std::lock_guard<std::mutex> l(openerMu);
  MultipartOpener old = std::move(Opener());
  Opener() = std::move(opener);
  return old;
}

utils::Status WebPage::PostMultiform(const std::map<std::string, std::string>& files,
                                     const std::map<std::string, std::string>& form) {
  MultipartOpener open;
  {
    std::lock_guard<std::mutex> l(openerMu);
    open = Opener();
  }
  struct Part {
    std::string field;
    std::string fileName;
    std::unique_ptr<Reader> file;  // closed when the operation ends, whatever the outcome
  };
  std::vector<Part> opened;
  for (const auto& [field, path] : files) {
    if (Trim(field, " ").empty()) return utils::Status::Errorf("bad field name: {}", field);
    // A structured binding is not captured by a lambda in clang 14: the lambda takes a copy.
    Result<std::unique_ptr<Reader>> f = open ? open(path) : [&path = path]() -> Result<std::unique_ptr<Reader>> {
      auto plain = utils::File::Open(path);
      if (!plain.ok()) return plain.status();
      return std::unique_ptr<Reader>(std::move(*plain));
    }();
    if (!f.ok()) return f.status();
    opened.push_back(Part{field, BaseName(path), std::move(*f)});
  }
  return StreamMultipart(*this, /*asFile=*/false, [&](MultipartWriter& mw) {
    utils::Status s;
    for (const auto& [k, v] : form) {
      s = mw.WriteField(k, v);
      if (!s.ok()) break;
    }
    for (Part& p : opened) {
      if (!s.ok()) break;
      s = mw.CreateFormFile(p.field, p.fileName);
      if (s.ok()) s = CopyInto(mw, *p.file);
    }
    // Only a complete body gets its final boundary: the peer must never take a file cut
    // short by a read failure for a whole one.
    if (s.ok()) {
      s = mw.Close();
      if (!s.ok()) std::printf("%s\n", s.message().c_str());
    }
    return s;
  });
}

utils::Status WebPage::PostMultiformSync(const std::map<std::string, std::string>& files) {
  MultipartOpener open;
  {
    std::lock_guard<std::mutex> l(openerMu);
    open = Opener();
  }
  struct Part {
    std::string name;
    std::unique_ptr<Reader> file;  // closed when the operation ends, whatever the outcome
    int64_t size = 0;
  };
  // Every file is opened and measured first: one that cannot be opened fails before anything
  // is sent, and the body goes out with its length known, streamed from the files.
  std::vector<Part> parts;
  for (const auto& entry : files) {
    const std::string& name = entry.first;
    const std::string& path = entry.second;  // a plain name: lambdas may capture it
    Result<std::unique_ptr<Reader>> f = open ? open(path) : [&]() -> Result<std::unique_ptr<Reader>> {
      auto plain = utils::File::Open(path);
      if (!plain.ok()) return plain.status();
      return std::unique_ptr<Reader>(std::move(*plain));
    }();
    if (!f.ok()) return f.status();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return utils::Status::Errorf("stat {}: {}", path, std::strerror(errno));
    parts.push_back(Part{name, std::move(*f), int64_t(st.st_size)});
  }
  const std::string boundary = RandomBoundary();
  int64_t length = 0;
  {
    MultipartWriter counter([&length](std::string_view d) {
      length += int64_t(d.size());
      return utils::OkStatus();
    }, boundary);
    for (const Part& p : parts) {
      (void)counter.CreateFormFile(p.name, p.name);
      length += p.size;
    }
    (void)counter.Close();
  }
  BodyLength = length;
  utils::Status sent = StreamMultipart(*this, /*asFile=*/false, [&](MultipartWriter& mw) {
    utils::Status s;
    std::vector<char> buf(256 * 1024);
    for (Part& p : parts) {
      s = mw.CreateFormFile(p.name, p.name);
      for (int64_t left = p.size; s.ok() && left > 0;) {
        auto n = p.file->Read(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
        if (!n.ok()) {
          s = n.status();
        } else if (*n == 0) {
          s = utils::Status::Errorf("read {}: the file ended before its measured length", p.name);
        } else {
          left -= int64_t(*n);
          s = mw.Write(std::string_view(buf.data(), *n));
        }
      }
      if (!s.ok()) break;
    }
    // A file cut short never reaches the peer with a final boundary.
    if (s.ok()) s = mw.Close();
    return s;
  }, boundary);
  BodyLength = -1;
  return sent;
}

}  // namespace utils
