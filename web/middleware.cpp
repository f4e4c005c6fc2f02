#include "web/middleware.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace web {

void StdoutLine(const std::string& line) {
  // One write(2) per line, no lock: lines from parallel requests never interleave and a
  // waiting writer never holds up other requests behind a stdio lock.
  std::string l;
  l.reserve(line.size() + 1);
  l.append(line);
  l.push_back('\n');
  const char* p = l.data();
  size_t n = l.size();
  // Normally one pass; the loop finishes a partial write. An error other than EINTR drops the rest
  // of the line.
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

namespace {

std::string Now() {
  // Each thread keeps its own text and formats it again only when the second changes, so no lock
  // is needed.
  thread_local time_t last = 0;
  thread_local std::string text;
  auto t = std::time(nullptr);
  if (t != last) {
    last = t;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    text = buf;
  }
  return text;
}

std::string Elapsed(std::chrono::steady_clock::duration d) {
  // 1234 microseconds print as "1.234ms", 2500000 as "2.500s".
  double us = std::chrono::duration<double, std::micro>(d).count();
  if (us < 1000) return fmt::format("{:.3f}µs", us);
  if (us < 1e6) return fmt::format("{:.3f}ms", us / 1000);
  return fmt::format("{:.3f}s", us / 1e6);
}

}  // namespace

Middleware RequestLog(LineSink sink) {
  return [sink](Context& c, const std::function<void()>& next) {
    auto start = std::chrono::steady_clock::now();
    // Path() never holds the query: tokens travel there and must not reach the log.
    sink(fmt::format("[HTTP] {} | --> {} {} | {}", Now(), c.Method(), c.Path(), c.ClientIP()));
    // The destructor writes the closing line on a normal return and on an exception alike, and
    // reads the status only then.
    struct Done {
      Context& c;
      const LineSink& sink;
      std::chrono::steady_clock::time_point start;
      ~Done() {
        int st = c.StatusCode();
        // During unwinding with nothing written, the Context holds no status for the failure yet,
        // so the line reports 500.
        bool failedHere = std::uncaught_exceptions() > 0;
        if (failedHere && !c.Written()) st = 500;
        sink(fmt::format("[HTTP] {} | <-- {} {} | {} | {} {}", Now(), st, StatusText(st),
                         Elapsed(std::chrono::steady_clock::now() - start), c.Method(), c.Path()));
      }
    } done{c, sink, start};
    next();
  };
}

void DropBodyHeaders(Fields& h) {
  namespace bh = boost::beast::http;
  // Content-Encoding matters most here: a leftover "gzip" would make GzipWriter::Start() pass the
  // new body through uncompressed under that label.
  for (auto f : {bh::field::content_type, bh::field::content_length, bh::field::content_encoding,
                 bh::field::content_disposition, bh::field::content_range, bh::field::etag,
                 bh::field::last_modified, bh::field::transfer_encoding, bh::field::vary})
    h.erase(f);
}

Middleware Recovery(LineSink sink) {
  return [sink](Context& c, const std::function<void()>& next) {
    try {
      next();
    } catch (...) {
      // Both calls need the exception to be the current one, so they have to stay inside the catch
      // block.
      std::string stack = CurrentExceptionStack();
      std::string what = CurrentExceptionText();
      std::string msg = fmt::format("[Recovery] {} handler failed: {} {}: {}\n{}", Now(),
                                    c.Method(), c.Path(), what, stack);
      if (sink) sink(msg);
      else spdlog::error("{}", msg);
      // When Reset() refuses, the old reply can't be withdrawn; breaking the connection keeps the
      // client from taking it as complete.
      if (c.Writer().Reset()) {
        // Whatever the handler had prepared is dropped; the client learns nothing more.
        DropBodyHeaders(c.ResponseHeaders());
        c.Writer().WriteHeader(500);
        c.SetHeader("Content-Type", "text/plain; charset=utf-8");
        // The byte count of the text below; change the two together. Under Gzip, Start() removes
        // this header again.
        c.SetHeader("Content-Length", "25");
        c.Writer().Write("500 Internal Server Error");
      } else {
        c.AbortConnection();
      }
    }
  };
}

namespace {

// The folder of the static files, opened once: every file is opened relative to it and never
// resolves outside it. Opened again on a later request when it was missing at start-up.
class StaticRoot {
 public:
  explicit StaticRoot(std::string path) : path_(std::move(path)) { Fd(); }
  ~StaticRoot() {
    int fd = fd_.load();
    if (fd >= 0) ::close(fd);
  }
  int Fd() {
    int fd = fd_.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int none = -1;
    if (!fd_.compare_exchange_strong(none, fd)) {
      ::close(fd);
      return none;
    }
    std::error_code ec;
    canon_ = std::filesystem::canonical(path_, ec).string();
    if (!canon_.empty() && canon_.back() != '/') canon_.push_back('/');
    canonReady_.store(!ec, std::memory_order_release);
    return fd;
  }
  // A regular file at `rel` ("" for the folder itself, no ".." segments) under the folder,
  // open for reading, and its status; -1 when there is none. A folder gives its "index.html"
  // (`index` tells).
  int Open(const std::string& rel, struct stat& st, bool& index) {
    index = false;
    int dir = Fd();
    if (dir < 0) return -1;
    int fd = OpenBeneath(dir, rel.empty() ? std::string(".") : rel);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      index = true;
      fd = OpenBeneath(dir, rel.empty() ? std::string("index.html") : rel + "/index.html");
      if (fd < 0) return -1;
      if (::fstat(fd, &st) != 0) st.st_mode = 0;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  int OpenBeneath(int dir, const std::string& rel) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
    if (fd >= 0) return fd;
    // A link written as an absolute path is refused by RESOLVE_BENEATH even when it stays in
    // the folder (and an old kernel has no openat2): the resolved path decides then.
    if (errno != EXDEV && errno != ENOSYS) return -1;
    if (!canonReady_.load(std::memory_order_acquire)) return -1;
    std::error_code ec;
    std::string full = std::filesystem::canonical(path_ + "/" + rel, ec).string();
    if (ec || full.compare(0, canon_.size(), canon_) != 0) return -1;
    return ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  // Files are opened without blocking, so that a FIFO in the folder cannot hold up the
  // request; only regular files are served, and on those the flag changes no read (Linux
  // reads a regular file the same with or without it), so it stays set: two system calls
  // fewer per file.

  const std::string path_;
  std::atomic<int> fd_{-1};
  std::string canon_;
  std::atomic<bool> canonReady_{false};
};

}  // namespace

Middleware Static(std::string root) {
  auto folder = std::make_shared<StaticRoot>(std::move(root));
  return [folder](Context& c, const std::function<void()>& next) {
    if (c.Method() != "GET" && c.Method() != "HEAD") return next();
    const std::string& p = c.Path();
    // Only plain segments inside the folder: no "..", no "\", no NUL; the path is already
    // percent-decoded, so "%2e%2e" is caught as "..".
    std::string rel;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string_view seg(p.data() + i, j - i);
      i = j + 1;
      if (seg.empty() || seg == ".") continue;
      if (seg == ".." || seg.find('\\') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos)
        return next();
      if (!rel.empty()) rel += "/";
      rel += seg;
    }
    struct stat st;
    bool index = false;
    int fd = folder->Open(rel, st, index);
    if (fd < 0) return next();
    FileReply r = c.FileFd(fd, index ? std::string_view("index.html") : std::string_view(rel), &st);
    ::close(fd);
    if (r == FileReply::kOpenFailed) return next();
  };
}

namespace {

// Pictures are compressed already and keep their "Content-Length" (a QR code, a screenshot);
// stored files ("application/octet-stream") go out as they are, at the speed of the disk.
bool CompressibleType(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (media.size() >= 6 && boost::beast::iequals(media.substr(0, 6), "image/")) return false;
  return !boost::beast::iequals(media, "application/octet-stream");
}
// Compressor states kept on each thread and reset between replies: building and freeing a
// 260 KiB zlib state for every reply has glibc hand the memory back to the kernel and fault it
// in again on the next one. A reply whose declared length fits a 4 KiB window takes a state
// with that window: below the window's reach every match is the same, so are the bytes.
class DeflateCache {
 public:
  static constexpr int kSmallBits = 12, kFullBits = 15;
  // Largest body a window of `bits` compresses exactly as the full window does (zlib keeps
  // MIN_LOOKAHEAD = 262 bytes of the window out of reach).
  static constexpr int64_t Reach(int bits) { return (int64_t{1} << bits) - 262; }

  ~DeflateCache() {
    for (auto& e : free_) {
      deflateEnd(e.zs);
      delete e.zs;
    }
  }
  // A reset state for that level and window; nullptr when zlib refuses.
  z_stream* Take(int level, int bits) {
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].level == level && free_[i].bits == bits) {
        z_stream* zs = free_[i].zs;
        free_.erase(free_.begin() + static_cast<long>(i));
        if (deflateReset(zs) == Z_OK) return zs;
        deflateEnd(zs);
        delete zs;
        break;
      }
    }
    auto* zs = new z_stream{};
    if (deflateInit2(zs, level, Z_DEFLATED, bits + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete zs;
      return nullptr;
    }
    return zs;
  }
  void Give(z_stream* zs, int level, int bits) {
    // One state per kind is what a thread reuses; a nested writer's extra one is freed.
    for (const auto& e : free_) {
      if (e.level == level && e.bits == bits) {
        deflateEnd(zs);
        delete zs;
        return;
      }
    }
    free_.push_back({zs, level, bits});
  }
  static DeflateCache& Mine() {
    thread_local DeflateCache cache;
    return cache;
  }

 private:
  struct Entry {
    z_stream* zs;
    int level, bits;
  };
  std::vector<Entry> free_;
};

class GzipWriter : public ResponseWriter {
 public:
  GzipWriter(std::shared_ptr<ResponseWriter> inner, int level) : inner_(std::move(inner)), level_(level) {}
  ~GzipWriter() override { Release(); }
  Fields& Header() override { return inner_->Header(); }
  void WriteHeader(int status) override { inner_->WriteHeader(status); }
  bool Write(std::string_view data) override {
    if (data.empty()) return !inner_->Failed();
    size_ += data.size();
    if (!started_) Start();
    if (!compress_) return inner_->Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }
  bool Flush() override {
    if (compress_ && !closed_ && !Deflate({}, Z_SYNC_FLUSH)) return false;
    return inner_->Flush();
  }
  bool Finish() override {
    if (!Close()) return false;
    return inner_->Finish();
  }
  // Ends the gzip stream (trailer) without ending the reply.
  bool Close() {
    if (!compress_ || closed_) return !inner_->Failed();
    closed_ = true;
    return Deflate({}, Z_FINISH);
  }
  int Status() const override { return inner_->Status(); }
  bool Written() const override { return inner_->Written() || size_ > 0; }
  bool Committed() const override { return inner_->Committed(); }
  uint64_t Size() const override { return size_; }
  bool Failed() const override { return inner_->Failed(); }
  bool Reset() override {
    if (!inner_->Reset()) return false;
    Release();
    started_ = compress_ = closed_ = false;
    size_ = 0;
    return true;
  }
  const std::shared_ptr<ResponseWriter>& Inner() const { return inner_; }

 private:
  void Start() {
    started_ = true;
    int st = inner_->Status();
    auto& h = inner_->Header();
    if (inner_->Committed() || st < 200 || st == 204 || st == 304 ||
        h.find(boost::beast::http::field::content_encoding) != h.end() ||
        !CompressibleType(h[boost::beast::http::field::content_type]))
      return;
    bits_ = DeflateCache::kFullBits;
    auto cl = h.find(boost::beast::http::field::content_length);
    if (cl != h.end()) {
      int64_t n = -1;
      std::string_view v = cl->value();
      if (!v.empty() && v.size() < 12) {
        n = 0;
        for (char ch : v) n = ch >= '0' && ch <= '9' && n >= 0 ? n * 10 + (ch - '0') : -1;
      }
      // A reply that writes more than it declared still gets a sound stream, only no longer
      // the very bytes of the full window.
      if (n >= 0 && n <= DeflateCache::Reach(DeflateCache::kSmallBits))
        bits_ = DeflateCache::kSmallBits;
    }
    zs_ = DeflateCache::Mine().Take(level_, bits_);
    if (zs_ == nullptr) return;
    compress_ = true;
    h.set(boost::beast::http::field::content_encoding, "gzip");
    h.set(boost::beast::http::field::vary, "Accept-Encoding");
    h.erase(boost::beast::http::field::content_length);
  }
  bool Deflate(std::string_view in, int flush) {
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_->avail_in = static_cast<uInt>(in.size());
    char out[32 * 1024];
    do {
      zs_->next_out = reinterpret_cast<Bytef*>(out);
      zs_->avail_out = sizeof out;
      int r = deflate(zs_, flush);
      if (r == Z_STREAM_ERROR) return false;
      size_t have = sizeof out - zs_->avail_out;
      if (have && !inner_->Write(std::string_view(out, have))) return false;
    } while (zs_->avail_out == 0);
    return true;
  }
  void Release() {
    if (zs_ == nullptr) return;
    DeflateCache::Mine().Give(zs_, level_, bits_);
    zs_ = nullptr;
  }

  std::shared_ptr<ResponseWriter> inner_;
  int level_;
  int bits_ = DeflateCache::kFullBits;
  z_stream* zs_ = nullptr;
  bool started_ = false, compress_ = false, closed_ = false;
  uint64_t size_ = 0;
};

}  // namespace

Middleware Gzip(int level) {
  return [level](Context& c, const std::function<void()>& next) {
    std::string ae = c.Header("Accept-Encoding");
    bool wants = false;
    for (size_t i = 0; i + 4 <= ae.size(); ++i)
      if (boost::beast::iequals(std::string_view(ae).substr(i, 4), "gzip")) wants = true;
    if (!wants || c.IsWebSocketUpgrade()) return next();
    auto inner = c.WriterPtr();
    auto gz = std::make_shared<GzipWriter>(inner, level);
    c.SetWriter(gz);
    struct Restore {
      Context& c;
      std::shared_ptr<GzipWriter> gz;
      std::shared_ptr<ResponseWriter> inner;
      ~Restore() {
        // After an exception the stream stays unfinished, so an outer Recovery can still reset the
        // reply instead of finding a trailer written.
        if (std::uncaught_exceptions() == 0) gz->Close();
        // The wrapper must not stay installed, because outer steps work with the original writer
        // once next() is over.
        c.SetWriter(inner);
      }
    } restore{c, gz, inner};
    next();
  };
}

Middleware Renderer() {
  return [](Context&, const std::function<void()>& next) { next(); };
}

Middleware HeaderMiddleware() {
  return [](Context& c, const std::function<void()>& next) {
    // Set before next() so that a handler's own value replaces it.
    c.SetHeader("Content-Type", "text/json; charset=utf-8");
    c.SetHeader("Access-Control-Allow-Origin", "*");
    next();
  };
}

Middleware BodyLimit(uint64_t maxBytes) {
  return [maxBytes](Context& c, const std::function<void()>& next) {
    // Has to be in place before next(), since the body is read by the steps inside.
    c.SetBodyLimit(maxBytes);
    next();
  };
}

}  // namespace web
