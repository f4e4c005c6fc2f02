#include "utils/webpage.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "utils/chan.h"
#include "utils/strings.h"
#include "utils/jsonparse.h"

namespace utils {

namespace {

using Clock = std::chrono::steady_clock;

// Room made at once for a whole response body that states its length.
constexpr size_t kReserveLimit = size_t(64) << 20;
// curl's receive and send piece size.
constexpr size_t kCurlBufferSize = 256 * 1024;

std::string_view Trim(std::string_view s, std::string_view chars = " \t\r\n") {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// "Get", "Post": the operation name that prefixes transport failures.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = utils::ToLower(method);
  op[0] = char(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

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

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status ClosedPipe() { return Status::Error("io: read/write on closed pipe"); }

// Idle curl handles, each with its multi handle and so with the connections that it keeps
// open, grouped by what a connection may be shared for: scheme, host, port, certificate
// checking and proxy. A connection opened with checking off therefore never serves a request
// with checking on, and a request through a proxy never takes a direct connection. A handle
// is used by one exchange at a time; the newest idle one is taken first.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Clock::time_point idleSince;
};

class HandlePool {
 public:
  static HandlePool& Get() {
    static HandlePool* pool = new HandlePool;  // lives until the process ends
    return *pool;
  }

  CurlHandles Take(const std::string& key) {
    std::vector<CurlHandles> drop;
    CurlHandles h;
    {
      std::lock_guard<std::mutex> l(mu_);
      ExpireLocked(Clock::now(), drop);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        h = it->second.back();
        it->second.pop_back();
        --total_;
        if (it->second.empty()) idle_.erase(it);
      }
    }
    for (CurlHandles& d : drop) Close(d);
    if (!h.easy) {
      h.easy = curl_easy_init();
      h.multi = curl_multi_init();
      // One connection per handle: never more sockets than exchanges plus idle handles.
      if (h.multi) curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    return h;
  }

  void Give(const std::string& key, CurlHandles h) {
    if (!h.easy || !h.multi) {
      Close(h);
      return;
    }
    h.idleSince = Clock::now();
    std::vector<CurlHandles> drop;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& list = idle_[key];
      if (list.size() >= kPerKey) {
        drop.push_back(list.front());
        list.erase(list.begin());
        --total_;
      }
      list.push_back(h);
      ++total_;
      while (total_ > kTotal) {  // the longest idle one goes
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
          if (!it->second.empty() &&
              (oldest == idle_.end() || it->second.front().idleSince < oldest->second.front().idleSince))
            oldest = it;
        drop.push_back(oldest->second.front());
        oldest->second.erase(oldest->second.begin());
        if (oldest->second.empty()) idle_.erase(oldest);
        --total_;
      }
      ExpireLocked(h.idleSince, drop);
    }
    for (CurlHandles& d : drop) Close(d);
  }

  static void Close(CurlHandles& h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
    h = CurlHandles{};
  }

 private:
  static constexpr size_t kPerKey = 32;   // the widest worker pool talks to one peer
  static constexpr size_t kTotal = 128;
  static constexpr auto kMaxIdle = std::chrono::seconds(90);

  void ExpireLocked(Clock::time_point now, std::vector<CurlHandles>& drop) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front().idleSince > kMaxIdle) {
        drop.push_back(list.front());
        list.erase(list.begin());
        --total_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::map<std::string, std::vector<CurlHandles>> idle_;  // oldest first
  size_t total_ = 0;
};

// A pipe between one writing task and one reader, at most about 1 MiB deep so that a file of
// any size streams through with flat memory. A reader that waits with room of its own gets
// the bytes straight into its buffer, without a copy held in between.
class Pipe {
 public:
  Status Write(std::string_view data,
               std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> l(mu_);
    while (!data.empty()) {
      if (readClosed_ || writeClosed_) return ClosedPipe();
      if (waiting_) {  // the queue is empty while the reader waits
        const size_t k = std::min(data.size(), waitCap_);
        std::memcpy(waitBuf_, data.data(), k);
        waitGot_ = k;
        waiting_ = false;
        data.remove_prefix(k);
        readCv_.notify_one();
        continue;
      }
      if (queued_ < kMaxQueued) {
        queue_.emplace_back(data);
        queued_ += data.size();
        readCv_.notify_one();
        return OkStatus();
      }
      auto room = [&] { return readClosed_ || writeClosed_ || waiting_ || queued_ < kMaxQueued; };
      if (!deadline) {
        writeCv_.wait(l, room);
      } else if (!writeCv_.wait_until(l, *deadline, room)) {
        return Status::Error("timeout waiting for the reader");
      }
    }
    return OkStatus();
  }
  // Ends the stream: readers get what was queued, then the end or `err`.
  void CloseWrite(const Status& err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!err.ok() && writeErr_.ok()) writeErr_ = err;
    writeClosed_ = true;
    readCv_.notify_all();
    writeCv_.notify_all();
  }
  Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::string& front = queue_.front();
        const size_t k = std::min(n, front.size() - frontOff_);
        std::memcpy(buf, front.data() + frontOff_, k);
        frontOff_ += k;
        queued_ -= k;
        if (frontOff_ == front.size()) {
          queue_.pop_front();
          frontOff_ = 0;
        }
        writeCv_.notify_one();
        return k;
      }
      if (readClosed_) return ClosedPipe();
      if (writeClosed_) {
        if (!writeErr_.ok()) return writeErr_;
        return size_t(0);
      }
      if (n == 0) return size_t(0);
      waiting_ = true;
      waitBuf_ = buf;
      waitCap_ = n;
      waitGot_ = 0;
      writeCv_.notify_one();
      readCv_.wait(l, [&] { return !waiting_ || readClosed_ || writeClosed_; });
      if (!waiting_) return waitGot_;
      waiting_ = false;  // the pipe closed meanwhile
    }
  }
  // The reader is gone: the writer's next write fails.
  void CloseRead() {
    std::lock_guard<std::mutex> l(mu_);
    readClosed_ = true;
    readCv_.notify_all();
    writeCv_.notify_all();
  }

 private:
  static constexpr size_t kMaxQueued = size_t(1) << 20;

  std::mutex mu_;
  std::condition_variable readCv_, writeCv_;
  std::deque<std::string> queue_;
  size_t frontOff_ = 0;  // read part of queue_.front()
  size_t queued_ = 0;    // unread bytes in queue_
  Status writeErr_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  // A reader waiting for bytes, and its room.
  bool waiting_ = false;
  char* waitBuf_ = nullptr;
  size_t waitCap_ = 0;
  size_t waitGot_ = 0;
};

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  Status Close() override {
    p_->CloseRead();
    return OkStatus();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

// The multipart layout the peers expect: parts framed by "--boundary", part headers in
// name order, a final "--boundary--".
class MultipartWriter {
 public:
  explicit MultipartWriter(std::function<Status(std::string_view)> out)
      : out_(std::move(out)), boundary_(RandomBoundary()) {}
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

std::optional<Cookie> ParseSetCookie(const std::string& line) {
  std::vector<std::string_view> parts;
  std::string_view rest = Trim(line, " ");
  while (true) {
    size_t i = rest.find(';');
    parts.push_back(Trim(rest.substr(0, i), " "));
    if (i == std::string_view::npos) break;
    rest = rest.substr(i + 1);
  }
  std::string_view first = parts[0];
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.Name = std::string(Trim(first.substr(0, eq), " "));
  if (!IsToken(c.Name)) return std::nullopt;
  std::string_view v = first.substr(eq + 1);
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  c.Value = std::string(v);
  c.Raw = line;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view a = parts[i];
    if (a.empty()) continue;
    std::string_view val;
    if (size_t e = a.find('='); e != std::string_view::npos) {
      val = a.substr(e + 1);
      a = a.substr(0, e);
    }
    const std::string key = utils::ToLower(a);
    if (key == "samesite") {
      c.SameSite = std::string(val);
    } else if (key == "secure") {
      c.Secure = true;
    } else if (key == "httponly") {
      c.HttpOnly = true;
    } else if (key == "domain") {
      c.Domain = std::string(val);
    } else if (key == "max-age") {
      try {
        int secs = std::stoi(std::string(val));
        if (secs != 0 && !val.empty() && val[0] == '0') continue;
        c.MaxAge = secs <= 0 ? -1 : secs;
      } catch (...) {
      }
    } else if (key == "expires") {
      c.RawExpires = std::string(val);
    } else if (key == "path") {
      c.Path = std::string(val);
    }
  }
  return c;
}

std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = utils::ToLower(h);
  }
  if (h) curl_free(h);
  if (u) curl_url_cleanup(u);
  return host;
}

}  // namespace

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// ---- HttpHeader ----

std::string HttpHeader::CanonicalKey(std::string_view name) {
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c)))
              : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void HttpHeader::Add(std::string_view name, std::string value) {
  m_[CanonicalKey(name)].push_back(std::move(value));
}
void HttpHeader::Set(std::string_view name, std::string value) {
  m_[CanonicalKey(name)] = {std::move(value)};
}
void HttpHeader::Del(std::string_view name) { m_.erase(CanonicalKey(name)); }
std::string HttpHeader::Get(std::string_view name) const {
  auto it = m_.find(CanonicalKey(name));
  return it == m_.end() || it->second.empty() ? "" : it->second.front();
}
std::vector<std::string> HttpHeader::Values(std::string_view name) const {
  auto it = m_.find(CanonicalKey(name));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}
bool HttpHeader::Has(std::string_view name) const { return m_.count(CanonicalKey(name)) > 0; }

// ---- the exchange with curl ----

struct WebPage::Exchange {
  using Status = utils::Status;  // not the status-line text of WebPage

  // Request.
  std::string method;
  std::string url;
  HttpHeader header;
  std::shared_ptr<Reader> body;
  // An in-memory body (StringReader, ViewReader) is sent straight from the caller's bytes,
  // which `body` keeps alive; it can be sent again (307/308, a retry on a fresh connection).
  std::optional<std::string_view> memBody;
  size_t memPos = 0;
  int64_t bodyLen = -1;  // -1: unknown, sent chunked
  bool follow = true;
  std::chrono::milliseconds timeout{0};
  bool insecure = false;
  std::string proxy;
  bool stream = false;
  std::function<Status(int, std::string_view)> sink;  // DoRequest: where the body goes

  // Response head of the answer being received.
  int code = 0;
  std::string status;
  HttpHeader respHeader;
  bool gzipAsked = false;
  bool redirectHop = false;  // the answer is a redirect that is followed: its body is dropped
  bool tooMany = false;
  int redirects = 0;

  // Outcome.
  std::string bodyBuf;                   // DoRequest
  std::shared_ptr<Pipe> pipe;            // DoRequestFile
  Status bodyErr;                        // the request body failed to read
  Status abortErr;                       // a time limit or the reader ended the transfer
  std::atomic<bool> cancel{false};
  Clock::time_point start;
  std::optional<Clock::time_point> deadline;  // of the whole exchange
  std::optional<Clock::time_point> connectedAt;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Hand-over of the head to the caller of DoRequestFile.
  std::mutex mu;
  std::condition_variable cv;
  bool headDelivered = false;
  bool finished = false;
  Status result;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string poolKey;  // set by Validate

  ~Exchange() {
    if (!easy && !multi) return;
    CurlHandles h;
    h.easy = easy;
    h.multi = multi;
    HandlePool::Get().Give(poolKey, h);
  }

  std::string Op() const { return OpName(method); }

  Status TransportError(CURLcode rc) const {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return Status::Errorf("{} \"{}\": {}", Op(), url, msg);
  }

  std::optional<Clock::time_point> CurrentDeadline() const {
    if (timeout.count() <= 0) return std::nullopt;
    if (follow) return deadline;
    if (connectedAt) return *connectedAt + timeout;
    return std::nullopt;
  }

  void DeliverHead() {
    std::lock_guard<std::mutex> l(mu);
    headDelivered = true;
    cv.notify_all();
  }

  void OnHeadComplete() {
    if (gzipAsked && utils::ToLower(respHeader.Get("Content-Encoding")) == "gzip") {
      // The body reaches the caller decoded, so the encoding and length no longer hold.
      respHeader.Del("Content-Encoding");
      respHeader.Del("Content-Length");
    }
    const bool redirectCode = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    bool follows = follow && redirectCode && !respHeader.Get("Location").empty();
    if (follows && (code == 307 || code == 308) && body && !memBody) follows = false;  // cannot resend
    if (follows && redirects >= 10) {
      tooMany = true;
      redirectHop = true;  // body dropped; the exchange fails
      return;
    }
    redirectHop = follows;
    if (!redirectHop && !stream && !sink) {
      // The whole body lands in one buffer: make room once (a stated length is only a hint,
      // so the room made is bounded).
      const std::string cl = respHeader.Get("Content-Length");
      if (!cl.empty() && cl.size() <= 18 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const size_t n = size_t(std::stoull(cl));
        bodyBuf.reserve(std::min<size_t>(n, kReserveLimit));
      }
    }
    if (!redirectHop && stream) DeliverHead();
  }

  static size_t HeaderCb(char* buf, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    std::string_view line(buf, size * n);
    // Trailers after a head already handed to the reader are not ours to change.
    if (ex->headDelivered) return size * n;
    if (line.substr(0, 5) == "HTTP/") {
      ex->respHeader = HttpHeader();
      std::string_view rest = Trim(line);
      size_t sp = rest.find(' ');
      ex->status = sp == std::string_view::npos ? "" : std::string(Trim(rest.substr(sp + 1), " "));
      ex->code = 0;
      for (size_t i = 0; i < 3 && i < ex->status.size() && std::isdigit(static_cast<unsigned char>(ex->status[i])); ++i)
        ex->code = ex->code * 10 + (ex->status[i] - '0');
      return size * n;
    }
    if (Trim(line).empty()) {
      if (ex->code >= 200 || ex->code == 0) ex->OnHeadComplete();  // 1xx: the real head follows
      return size * n;
    }
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    size_t colon = l.find(':');
    if (colon != std::string_view::npos)
      ex->respHeader.Add(Trim(l.substr(0, colon), " \t"), std::string(Trim(l.substr(colon + 1), " \t")));
    return size * n;
  }

  static size_t WriteCb(char* buf, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    const size_t len = size * n;
    if (ex->redirectHop) return len;
    if (!ex->stream) {
      if (ex->sink) {
        Status s = ex->sink(ex->code, std::string_view(buf, len));
        if (!s.ok()) {
          ex->abortErr = s;
          return 0;
        }
        return len;
      }
      ex->bodyBuf.append(buf, len);
      return len;
    }
    Status s = ex->pipe->Write(std::string_view(buf, len), ex->CurrentDeadline());
    if (!s.ok()) {
      ex->abortErr = ex->pipe && s.message() == ClosedPipe().message()
                         ? Status::Errorf("{} \"{}\": response body closed", ex->Op(), ex->url)
                         : Status::Errorf("{} \"{}\": timeout exceeded while reading the body", ex->Op(), ex->url);
      return 0;
    }
    return len;
  }

  static size_t ReadCb(char* buf, size_t size, size_t n, void* p) {
    auto* ex = static_cast<Exchange*>(p);
    if (ex->memBody) {
      const size_t k = std::min(size * n, ex->memBody->size() - ex->memPos);
      std::memcpy(buf, ex->memBody->data() + ex->memPos, k);
      ex->memPos += k;
      return k;
    }
    auto r = ex->body->Read(buf, size * n);
    if (!r.ok()) {
      ex->bodyErr = r.status();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  // curl rewinds the body to resend it (a kept connection that the peer had closed).
  static int SeekCb(void* p, curl_off_t offset, int origin) {
    auto* ex = static_cast<Exchange*>(p);
    if (!ex->memBody || origin != SEEK_SET || offset < 0 || size_t(offset) > ex->memBody->size())
      return CURL_SEEKFUNC_CANTSEEK;
    ex->memPos = size_t(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int PrereqCb(void* p, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(p);
    if (!ex->connectedAt) ex->connectedAt = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static int ProgressCb(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(p);
    if (ex->cancel.load()) {
      ex->abortErr = Status::Errorf("{} \"{}\": response body closed", ex->Op(), ex->url);
      return 1;
    }
    if (auto d = ex->CurrentDeadline(); d && Clock::now() >= *d) {
      ex->abortErr = Status::Errorf("{} \"{}\": i/o timeout", ex->Op(), ex->url);
      return 1;
    }
    return 0;
  }

  Status Validate() {
    if (method.empty()) method = "GET";
    if (!IsToken(method)) return Status::Errorf("net/http: invalid method \"{}\"", method);
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string scheme, host, port;
    if (uc == CURLUE_OK) {
      auto part = [&](CURLUPart what, unsigned flags) {
        std::string out;
        char* s = nullptr;
        if (curl_url_get(u, what, &s, flags) == CURLUE_OK && s) out = utils::ToLower(s);
        if (s) curl_free(s);
        return out;
      };
      scheme = part(CURLUPART_SCHEME, 0);
      host = part(CURLUPART_HOST, 0);
      port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    }
    curl_url_cleanup(u);
    poolKey = scheme + "://" + host + ":" + port + (insecure ? " insecure" : " verified") +
              (proxy.empty() ? std::string() : " proxy " + proxy);
    if (uc != CURLUE_OK) return Status::Errorf("parse \"{}\": {}", url, curl_url_strerror(uc));
    if (scheme != "http" && scheme != "https")
      return Status::Errorf("{} \"{}\": unsupported protocol scheme \"{}\"", Op(), url, scheme);
    if (!proxy.empty()) {
      CURLU* pu = curl_url();
      CURLUcode pc = curl_url_set(pu, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      curl_url_cleanup(pu);
      if (pc != CURLUE_OK) return Status::Errorf("parse \"{}\": {}", proxy, curl_url_strerror(pc));
    }
    return OkStatus();
  }

  // One round trip.
  Status Hop(struct curl_slist*& headers) {
    curl_easy_reset(easy);
    errbuf[0] = 0;
    code = 0;
    status.clear();
    respHeader = HttpHeader();
    redirectHop = false;
    connectedAt.reset();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours, see Run
    // A dead peer must not hold a worker for ever.
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &PrereqCb);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Larger pieces per callback: blocks of 4 MiB move in fewer socket calls and copies.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(kCurlBufferSize));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, long(kCurlBufferSize));
    if (insecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!proxy.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (timeout.count() > 0) {
      if (follow) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return Status::Errorf("{} \"{}\": i/o timeout", Op(), url);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left.count()));
      } else {
        // Connecting within the limit, then a deadline the limit after the connection
        // (checked by ProgressCb); the curl limit is only a backstop.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(2 * timeout.count()));
      }
    }
    gzipAsked = !header.Has("Accept-Encoding") && !header.Has("Range") && method != "HEAD";
    if (gzipAsked) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

    const bool withBody = body != nullptr || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (withBody) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (body) {
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadCb);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        if (memBody) {
          memPos = 0;
          curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekCb);
          curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
        } else {
          // A streamed body cannot be sent twice: it never goes out on a kept connection
          // that the peer may have closed meanwhile.
          curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        }
      } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
      curl_off_t len = body ? curl_off_t(bodyLen) : 0;
      if (len >= 0) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, len);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    for (const auto& [name, values] : header) {
      if (name == "Content-Length" || name == "Transfer-Encoding") continue;  // ours to set
      for (const std::string& v : values)  // an empty value is written "Name;" for curl
        headers = curl_slist_append(headers, (v.empty() ? name + ";" : name + ": " + v).c_str());
    }
    // Send only what the caller asked for: no default Accept, Expect or Content-Type.
    if (!header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
    if (!header.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
    if (!header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    if (withBody && body && bodyLen < 0) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = Perform();
    if (rc == CURLE_OK) return OkStatus();
    if (!bodyErr.ok()) return bodyErr;  // the body's own failure, as the caller knows it
    if (!abortErr.ok()) return abortErr;
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Status::Errorf("{} \"{}\": i/o timeout ({})", Op(), url, errbuf[0] ? errbuf : "timed out");
    return TransportError(rc);
  }

  // Drives the transfer itself so that a deadline after the connection is kept to the
  // millisecond and a reader that closes the body stops it at once.
  CURLcode Perform() {
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, easy);
    CURLcode rc = CURLE_OK;
    int running = 1;
    for (;;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left))
          if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
        break;
      }
      int waitMs = 1000;
      if (cancel.load()) {
        abortErr = Status::Errorf("{} \"{}\": response body closed", Op(), url);
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (auto d = CurrentDeadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
        if (left <= 0) {
          abortErr = Status::Errorf("{} \"{}\": i/o timeout", Op(), url);
          rc = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        waitMs = int(std::min<long long>(waitMs, left));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return rc;
  }

  // Wakes a transfer waiting in Perform (the reader closed the body).
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    if (multi) curl_multi_wakeup(multi);
  }

  Status Run() {
    CurlGlobalInit();
    if (Status s = Validate(); !s.ok()) return s;
    {
      CurlHandles h = HandlePool::Get().Take(poolKey);
      std::lock_guard<std::mutex> l(mu);
      easy = h.easy;
      multi = h.multi;
    }
    if (!easy || !multi) return Status::Error("curl: cannot make a handle");
    start = Clock::now();
    if (timeout.count() > 0) deadline = start + timeout;
    struct curl_slist* headers = nullptr;
    Status result;
    for (;;) {
      result = Hop(headers);
      if (!result.ok()) break;
      if (tooMany) {
        result = Status::Errorf("{} \"{}\": stopped after 10 redirects", Op(), url);
        break;
      }
      if (!redirectHop) break;
      char* next = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
      if (!next) {  // a Location curl cannot resolve: the answer stands as it is
        result = Status::Errorf("{} \"{}\": failed to parse Location header \"{}\"", Op(), url,
                                respHeader.Get("Location"));
        break;
      }
      std::string nextUrl = next;
      ++redirects;
      if (code == 301 || code == 302 || code == 303) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body.reset();
        memBody.reset();
        bodyLen = -1;
      }  // 307/308: an in-memory body is sent again from its start (see Hop)
      // Credentials and cookies go only to the same host or its sub-domains.
      const std::string from = HostOf(url), to = HostOf(nextUrl);
      if (!(to == from || (to.size() > from.size() && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
                           to[to.size() - from.size() - 1] == '.'))) {
        header.Del("Authorization");
        header.Del("Www-Authenticate");
        header.Del("Cookie");
        header.Del("Cookie2");
      }
      url = nextUrl;
    }
    if (headers) curl_slist_free_all(headers);
    return result;
  }

  // DoRequestFile: the transfer's end, good or bad.
  void Finish(const Status& s) {
    std::lock_guard<std::mutex> l(mu);
    finished = true;
    result = s;
    if (headDelivered) pipe->CloseWrite(s);
    cv.notify_all();
  }
};

namespace {

// The open response body of DoRequestFile; closing it ends the transfer.
class StreamBody : public ReadCloser {
 public:
  StreamBody(std::shared_ptr<WebPage::Exchange> ex, std::thread t) : ex_(std::move(ex)), t_(std::move(t)) {}
  ~StreamBody() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return ClosedPipe();
    return ex_->pipe->Read(buf, n);
  }
  Status Close() override {
    if (closed_) return OkStatus();
    closed_ = true;
    ex_->cancel = true;
    ex_->pipe->CloseRead();
    ex_->Wake();
    if (t_.joinable()) t_.join();
    return OkStatus();
  }

 private:
  std::shared_ptr<WebPage::Exchange> ex_;
  std::thread t_;
  bool closed_ = false;
};

}  // namespace

// ---- WebPage ----

WebPage::WebPage() = default;
WebPage::~WebPage() = default;
WebPage::WebPage(WebPage&&) noexcept = default;
WebPage& WebPage::operator=(WebPage&&) noexcept = default;

utils::Status WebPage::Send(bool stream, bool allowInsecure, const std::string* proxy) {
  HttpHeader local;
  HttpHeader& h = Header ? *Header : local;
  if (!User.empty() && !Password.empty()) h.Set("Authorization", "Basic " + Base64(User + ":" + Password));
  if (!BodyType.empty()) h.Set("Content-Type", BodyType);

  auto ex = std::make_shared<Exchange>();
  ex->method = Method;
  ex->url = Url;
  ex->header = h;
  ex->body = Body;
  // In-memory bodies have a known length, go out without a copy and can be sent again after
  // a 307/308. The caller's reader counts as read, as a streamed one would.
  if (auto* sr = dynamic_cast<StringReader*>(Body.get())) {
    ex->memBody = sr->Peek();
    sr->Skip(sr->Remaining());
  } else if (auto* vr = dynamic_cast<ViewReader*>(Body.get())) {
    ex->memBody = vr->Peek();
    vr->Skip(vr->Remaining());
  }
  if (ex->memBody) ex->bodyLen = int64_t(ex->memBody->size());
  ex->follow = FollowRedirects != "no";
  ex->timeout = Timeout;
  ex->insecure = allowInsecure && InsecureSkipVerify;
  if (proxy) ex->proxy = *proxy;
  ex->stream = stream;
  if (!stream) ex->sink = BodySink;

  auto takeHead = [&] {
    StatusCode = ex->code;
    Status = ex->status;
    RespHeader = ex->respHeader;
    Cookies.clear();
    for (const std::string& line : RespHeader.Values("Set-Cookie"))
      if (auto c = ParseSetCookie(line)) Cookies.push_back(std::move(*c));
  };

  if (!stream) {
    utils::Status s = ex->Run();
    if (ex->code != 0) takeHead();
    if (!s.ok()) return s;
    RespBody = std::move(ex->bodyBuf);
    bodyRead_ = true;
    return utils::OkStatus();
  }

  ex->pipe = std::make_shared<Pipe>();
  std::thread t([ex] { ex->Finish(ex->Run()); });
  std::unique_lock<std::mutex> l(ex->mu);
  ex->cv.wait(l, [&] { return ex->headDelivered || ex->finished; });
  if (!ex->headDelivered) {
    l.unlock();
    t.join();
    if (ex->code != 0) takeHead();
    return ex->result;
  }
  l.unlock();
  takeHead();
  RespReader = std::make_unique<StreamBody>(ex, std::move(t));
  return utils::OkStatus();
}

utils::Status WebPage::DoRequest() { return Send(false, true, nullptr); }

utils::Status WebPage::DoRequestFile() { return Send(true, false, nullptr); }

utils::Status WebPage::DoRequestWithProxy(const std::string& proxy) { return Send(false, false, &proxy); }

namespace {
// Sends the request with a multipart body that `parts` writes, on a thread of its own, while
// the request streams it out through a pipe: a file of any size goes with flat memory.
Status StreamMultipart(WebPage& page, bool asFile, const std::function<Status(MultipartWriter&)>& parts) {
  auto pipe = std::make_shared<Pipe>();
  auto mw = std::make_shared<MultipartWriter>([pipe](std::string_view d) { return pipe->Write(d); });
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
  std::string body;
  MultipartWriter mw([&body](std::string_view d) {
    body.append(d);
    return utils::OkStatus();
  });
  for (const auto& [name, path] : files) {
    auto f = utils::File::Open(path);
    if (!f.ok()) return f.status();
    if (utils::Status s = mw.CreateFormFile(name, name); !s.ok()) return s;
    if (utils::Status s = CopyInto(mw, **f); !s.ok()) return s;
  }
  mw.Close();
  BodyType = mw.FormDataContentType();
  Body = std::make_shared<StringReader>(std::move(body));
  return DoRequest();
}

void WebPage::AddHeaders(const HttpHeader& h) {
  HttpHeader fresh;
  for (const auto& [k, v] : h)
    if (!v.empty()) fresh.Set(k, v.front());
  Header = std::move(fresh);
}

void WebPage::SetHeader(std::string_view name, std::string value) {
  if (!Header) Header = HttpHeader();
  Header->Set(name, std::move(value));
}

utils::Status WebPage::JsonUnmarshal(nlohmann::json& out) const {
  if (!bodyRead_) return utils::Status::Error("Webpage: can not unmarshal nil response body.");
  try {
    out = utils::ParseJson(RespBody);
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
  return utils::OkStatus();
}

Result<std::string> WebPage::GetMulitpartFileName() const {
  const std::string v = RespHeader.Get("Content-Disposition");
  if (v.empty()) return std::string();
  std::string_view rest = v;
  size_t semi = rest.find(';');
  std::string_view type = Trim(rest.substr(0, semi), " \t");
  if (type.empty()) return utils::Status::Error("mime: no media type");
  {
    size_t slash = type.find('/');
    if (!IsToken(type.substr(0, slash)) ||
        (slash != std::string_view::npos && !IsToken(type.substr(slash + 1))))
      return utils::Status::Error("mime: expected token after slash");
  }
  std::map<std::string, std::string> params;
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  while (!Trim(rest, " \t").empty()) {
    rest = Trim(rest, " \t");
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return utils::Status::Error("mime: invalid media parameter");
    std::string key = utils::ToLower(Trim(rest.substr(0, eq), " \t"));
    if (!IsToken(key)) return utils::Status::Error("mime: invalid media parameter");
    rest = Trim(rest.substr(eq + 1), " \t");
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return utils::Status::Error("mime: invalid media parameter");
      rest = rest.substr(i);
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(static_cast<unsigned char>(rest[end]))) ++end;
      if (end == 0) return utils::Status::Error("mime: invalid media parameter");
      value = std::string(rest.substr(0, end));
      rest = rest.substr(end);
    }
    rest = Trim(rest, " \t");
    if (!rest.empty()) {
      if (rest[0] != ';') return utils::Status::Error("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    if (params.count(key)) return utils::Status::Error("mime: duplicate parameter name");
    params[key] = value;
  }
  if (auto it = params.find("filename"); it != params.end()) return it->second;
  if (auto it = params.find("filename*"); it != params.end()) {
    // RFC 5987: charset'language'percent-encoded
    const std::string& ext = it->second;
    size_t q1 = ext.find('\''), q2 = q1 == std::string::npos ? q1 : ext.find('\'', q1 + 1);
    if (q2 != std::string::npos) {
      std::string out;
      for (size_t i = q2 + 1; i < ext.size(); ++i) {
        if (ext[i] == '%' && i + 2 < ext.size() + 0 && std::isxdigit(static_cast<unsigned char>(ext[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(ext[i + 2]))) {
          out += char(std::stoi(ext.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += ext[i];
        }
      }
      return out;
    }
  }
  return std::string();
}

utils::Status WebPage::CheckErr(std::string_view prefix) const {
  if (StatusCode >= 300)
    return utils::Status::Errorf("{} request failed. status: {},msg: {}", prefix, StatusCode, RespBody);
  return utils::OkStatus();
}

utils::Status WebPage::CheckErrPro(std::string_view prefix) const {
  if (StatusCode > 299)
    return utils::Status::Errorf("{} request failed. status: {},msg: {}", prefix, StatusCode, RespBody);
  nlohmann::json j;
  try {
    j = utils::ParseJson(RespBody);
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
  long long code = 0;
  std::string msg;
  try {
    if (j.is_object()) {
      if (j.contains("code") && !j["code"].is_null()) code = j["code"].get<long long>();
      if (j.contains("msg") && !j["msg"].is_null()) msg = j["msg"].get<std::string>();
    } else if (!j.is_null()) {
      return utils::Status::Error("json: cannot unmarshal into the response envelope");
    }
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
  if (code != 10200)
    return utils::Status::Errorf("{} request failed, response status: {}, msg: {}", prefix, code, msg);
  return utils::OkStatus();
}

}  // namespace utils
