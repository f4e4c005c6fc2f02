/*
 * Tests the WebPage HTTP client against two kinds of local peer. WebPeer runs the project's own
 * web server with routes for statuses, redirects, slow bodies and forms, and records what arrived.
 * RawPeer hands each accepted connection to a test's handler, which reads and writes the bytes
 * itself through Conn and ReadBody, for exact heads, cut bodies, TLS and proxies. Handlers run on
 * other threads than the test, so results come back through a channel, atomics or members under a
 * mutex. Expected values are mostly held in case tables that one loop sends through a fresh
 * WebPage.
 */
#include "utils/webpage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testutil.h"
#include "utils/chan.h"
#include "web/context.h"
#include "web/router.h"
#include "web/server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------
// A raw loopback peer: each connection is handed to `handler` on a thread of its own, over
// plain TCP or TLS. Used where the exact bytes on the wire matter.

struct Conn {
  // Neither the descriptor nor the TLS session is owned here: the RawPeer thread that fills them
  // in also frees them after the handler returns, so a handler must not keep a Conn.
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;  // read ahead of the head's end

  // Hands out the bytes read ahead before it touches the socket, and may return fewer than n. The
  // result is 0 when the other side ended the stream properly and -1 on an error; for TLS the
  // proper end is a close notification, which is why a bare SSL_read result is not enough.
  long Read(char* buf, size_t n) {
    if (!pending.empty()) {
      size_t k = std::min(n, pending.size());
      std::memcpy(buf, pending.data(), k);
      pending.erase(0, k);
      return long(k);
    }
    if (ssl) {
      int r = SSL_read(ssl, buf, int(n));
      return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    return long(::read(fd, buf, n));
  }
  // Loops because one call may take just part of the data. On plain TCP, MSG_NOSIGNAL turns a
  // vanished client into a false result instead of a SIGPIPE that would end the test program;
  // SSL_write has no such flag.
  bool Write(std::string_view s) {
    while (!s.empty()) {
      long w = ssl ? SSL_write(ssl, s.data(), int(s.size())) : long(::send(fd, s.data(), s.size(), MSG_NOSIGNAL));
      if (w <= 0) return false;
      s.remove_prefix(size_t(w));
    }
    return true;
  }
  // Request line and headers, "" when the connection ends first.
  std::string ReadHead() {
    std::string head;
    char buf[4096];
    for (;;) {
      // The search covers all of the text gathered so far, since the blank line may be split
      // between two reads.
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        // What follows the blank line is body, or the next request on a kept connection. It goes
        // in front of the rest of pending: with 5000 bytes pending, the read took the first 4096,
        // and the 904 left over come after them in the stream.
        pending = head.substr(end + 4) + pending;
        head.resize(end + 4);
        return head;
      }
      long n = Read(buf, sizeof buf);
      if (n <= 0) return "";
      head.append(buf, size_t(n));
    }
  }
};

struct Body {
  uint64_t length = 0;
  // This call yields zlib's starting value, so the checksum of an empty body is well defined.
  uLong crc = crc32(0, nullptr, 0);
  std::string kept;       // the first `keep` bytes
  std::string tail;       // the last 256 bytes
  bool complete = false;  // the end of the body arrived (terminating chunk or full length)
};

// Finds the name in a lower-cased copy but cuts the value out of the original, which works because
// lowering keeps the positions. The line break in front of the key keeps "Type" from matching
// inside "Content-Type". A missing header and an empty one both give "", and of repeated headers
// the first is returned.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t i = lower.find(key);
  if (i == std::string::npos) return "";
  size_t start = i + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Reads a body framed by Content-Length or chunked, streaming it through `b`.
void ReadBody(Conn& c, const std::string& head, Body& b, size_t keep = 1 << 20) {
  // Counts and checksums every byte but stores just the two ends, so a body of 1 GiB can be
  // verified without being held.
  auto take = [&](const char* p, size_t n) {
    b.length += n;
    b.crc = crc32(b.crc, reinterpret_cast<const Bytef*>(p), uInt(n));
    if (b.kept.size() < keep) b.kept.append(p, std::min(n, keep - b.kept.size()));
    b.tail.append(p, n);
    if (b.tail.size() > 256) b.tail.erase(0, b.tail.size() - 256);
  };
  std::vector<char> buf(256 * 1024);
  if (HeaderValue(head, "Transfer-Encoding") == "chunked") {
    std::string in;
    size_t pos = 0;
    // Drops the consumed front of the buffer before reading more and resets pos to 0. An offset
    // into the buffer found before a call is therefore stale afterwards, so the callers search
    // again from pos.
    auto fill = [&]() {
      if (pos > 0) {
        in.erase(0, pos);
        pos = 0;
      }
      long n = c.Read(buf.data(), buf.size());
      if (n <= 0) return false;
      in.append(buf.data(), size_t(n));
      return true;
    };
    for (;;) {
      size_t eol;
      while ((eol = in.find("\r\n", pos)) == std::string::npos)
        if (!fill()) return;
      // Chunk sizes are hexadecimal, so "1f" announces 31 bytes. The conversion stops at the first
      // character that is no hex digit, which also skips a chunk extension.
      size_t size = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (size == 0) {
        // The zero chunk alone does not end the body; the line break after it has to arrive too.
        // If the connection ends before that, complete stays false, which the abort tests rely on.
        while (in.find("\r\n", pos) == std::string::npos)
          if (!fill()) return;
        b.complete = true;
        return;
      }
      while (size > 0) {
        // Reads on when the buffer is used up, so a chunk larger than the 256 KiB read buffer is
        // passed on in pieces.
        if (pos == in.size() && !fill()) return;
        size_t k = std::min(size, in.size() - pos);
        take(in.data() + pos, k);
        pos += k;
        size -= k;
      }
      // Each chunk's data is followed by a line break of its own, which must be skipped before the
      // next size can be read.
      while (in.size() - pos < 2)
        if (!fill()) return;
      pos += 2;
    }
  }
  std::string cl = HeaderValue(head, "Content-Length");
  // Without a length there is no body, as in a plain GET, and the loop below is skipped and the
  // body counts as complete.
  uint64_t left = cl.empty() ? 0 : std::stoull(cl);
  while (left > 0) {
    long n = c.Read(buf.data(), std::min<uint64_t>(left, buf.size()));
    // The connection ended early: returning here leaves complete false while the length tells how
    // much came.
    if (n <= 0) return;
    take(buf.data(), size_t(n));
    left -= uint64_t(n);
  }
  b.complete = true;
}

// Listens on a free loopback port from construction to destruction. The handler is shared by the
// connections and may run on several threads at once, so what it captures must cope with that and
// must be declared before the peer, whose destructor waits for the handlers.
class RawPeer {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit RawPeer(Handler h, SSL_CTX* tls = nullptr) : handler_(std::move(h)), tls_(tls) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one; getsockname below finds out which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body, when the members declared further down, such as the mutex
    // and the lists, already exist.
    accept_ = std::thread([this] { Accept(); });
  }
  ~RawPeer() {
    // The order matters. The flag and the shutdown end the accept loop, and joining it guarantees
    // that no further connection is added; after that the open sockets can be shut down to wake
    // handlers blocked in a read.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    ::close(lfd_);
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out under the lock but joined without it, because each one takes the
      // same mutex to remove its descriptor and would otherwise wait for the destructor that waits
      // for it.
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  int Accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stop_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      // Connection threads that finish at the same moment remove entries from open_, so the lists
      // are changed under the lock. Finished threads stay in conns_ until the destructor joins
      // them.
      std::lock_guard<std::mutex> l(mu_);
      open_.push_back(fd);
      conns_.emplace_back([this, fd] {
        Conn c;
        c.fd = fd;
        bool ok = true;
        if (tls_) {
          c.ssl = SSL_new(tls_);
          SSL_set_fd(c.ssl, fd);
          // If the handshake fails, the handler is not called at all; accepted_ has counted the
          // connection nevertheless.
          ok = SSL_accept(c.ssl) == 1;
        }
        if (ok) handler_(c);
        if (c.ssl) {
          // OpenSSL does not allow a shutdown on a session whose handshake failed, so the close
          // notification is sent just after a good one.
          if (ok) SSL_shutdown(c.ssl);
          SSL_free(c.ssl);
        }
        {
          std::lock_guard<std::mutex> l2(mu_);
          // Removed before the close, since the number can be given to another file right
          // afterwards and the destructor would then shut down something unrelated.
          open_.erase(std::find(open_.begin(), open_.end(), fd));
        }
        ::close(fd);
      });
    }
  }

  Handler handler_;
  // Borrowed: the context must outlive the peer. The TLS tests therefore keep the peer in an inner
  // block and free the context after it.
  SSL_CTX* tls_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
};

// A port nobody listens on.
uint16_t DeadPort() {
  // The kernel assigns a free port at the bind. The socket never listens and is closed again, so
  // connecting to that port is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Creates a new folder under /tmp; the caller removes it.
std::string TempDir() {
  char tmpl[] = "/tmp/zorv-webpage-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Reads the highest resident memory the process has reached, in KiB. This mark does not fall when
// memory is freed, so the difference of two calls shows by how much a step raised the peak.
// Without the entry the result is -1.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// ---------------------------------------------------------------------------------------
// Peers on the shared HTTP server library.

class WebPeer : public ::testing::Test {
 protected:
  // Handlers run on the server's threads, so those that record something do so under mu_. The port
  // is chosen at the start, and base_ is built from it.
  void SetUp() override {
    auto g = router_.Group("");
    g.GET("/status/:code", [](web::Context& c) {
      int code = std::stoi(c.Param("code"));
      c.String(code, "body of " + c.Param("code"));
    });
    // /r/N redirects N times (code from ?code=, default 302), then answers what it got.
    auto redirect = [this](web::Context& c) {
      // With /r/2?code=307 the client is sent to /r/1?code=307, then to /r/0?code=307, which
      // answers 200. The hop is recorded before the answer goes out, so a test that has its
      // response finds the full list.
      int n = std::stoi(c.Param("n"));
      std::string code = c.Query("code").empty() ? "302" : c.Query("code");
      auto body = c.ReadAllBody();
      {
        std::lock_guard<std::mutex> l(mu_);
        hops_.push_back(c.Method() + " " + c.RequestURI() + " [" + (body.ok() ? *body : "?") + "] auth=" +
                        c.Header("Authorization") + " type=" + c.Header("Content-Type"));
      }
      if (n == 0) {
        c.String(200, "arrived by " + c.Method() + " with [" + (body.ok() ? *body : "") + "]");
        return;
      }
      std::string next = "/r/" + std::to_string(n - 1) + "?code=" + code;
      // An explicit target replaces the computed one as a whole, so it has to name its own path.
      if (!c.Query("to").empty()) next = c.Query("to");
      c.SetHeader("Location", next);
      c.String(std::stoi(code), "redirecting");
    };
    g.GET("/r/:n", redirect);
    g.POST("/r/:n", redirect);
    g.PUT("/r/:n", redirect);
    g.GET("/slow", [this](web::Context& c) {
      // No test sends on this channel, so a client with a shorter time-out gives up before the
      // late answer.
      release_.RecvFor(5s);
      c.String(200, "late");
    });
    g.GET("/trickle", [this](web::Context& c) {
      // Head at once, then the body slowly.
      c.SetHeader("Content-Length", "1000000");
      c.Writer().WriteHeader(200);
      for (int i = 0; i < 50 && !release_.IsClosed(); ++i) {
        std::string piece(100, 'x');
        if (!c.Writer().Write(piece) || !c.Writer().Flush()) return;
        std::this_thread::sleep_for(100ms);
      }
      c.AbortConnection();
    });
    g.POST("/form", [this](web::Context& c) {
      auto s = c.ParseMultipartForm();
      std::lock_guard<std::mutex> l(mu_);
      // Counted before the outcome is looked at, so even a malformed upload that reaches the peer
      // is noticed.
      requests_++;
      multipartOk_ = s.ok();
      parts_.clear();
      if (!s.ok()) {
        c.String(400, s.message());
        return;
      }
      // Files are listed ahead of fields whatever their order on the wire. The expected lists in
      // MultipartLayouts follow this order, not that of the body.
      for (const web::FormFile& f : c.FormFiles()) {
        std::ifstream in(f.path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        parts_.push_back("file " + f.field + " " + f.filename + " " + f.contentType + " = " + data);
      }
      for (const auto& [k, vs] : c.Form())
        for (const auto& v : vs) parts_.push_back("field " + k + " = " + v);
      c.String(200, "stored");
    });
    ASSERT_TRUE(server_.Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_.Port());
  }
  void TearDown() override {
    // Closed before the server stops, so the trickle loop sees it between two pieces and need not
    // run to its end.
    release_.Close();
    server_.Stop();
  }

  web::Router router_;
  // Declared after the router it is built from, so the router is constructed first and destroyed
  // last.
  web::Server server_{router_};
  std::string base_;
  utils::Chan<utils::Unit> release_{0};
  std::mutex mu_;
  std::vector<std::string> hops_;
  std::vector<std::string> parts_;
  bool multipartOk_ = false;
  int requests_ = 0;
};

TEST_F(WebPeer, StatusCodesAndTexts) {
  struct Case {
    int code;
    std::string status;
  };
  for (const Case& c : {Case{200, "200 OK"}, Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"},
                        Case{418, "418 I'm a teapot"}}) {
    utils::WebPage wp;
    wp.Url = base_ + "/status/" + std::to_string(c.code);
    wp.Method = "GET";
    auto err = wp.DoRequest();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(wp.StatusCode, c.code);
    EXPECT_EQ(wp.Status, c.status);
    EXPECT_EQ(wp.RespBody, "body of " + std::to_string(c.code));
    EXPECT_EQ(wp.RespHeader.Get("content-type"), "text/plain; charset=utf-8");
    // An HTTP error status is no failure of DoRequest, which succeeded above; CheckErr is what
    // turns the status and the body into an error.
    auto check = wp.CheckErr("P");
    if (c.code >= 300) {
      EXPECT_EQ(check.message(), "P request failed. status: " + std::to_string(c.code) + ",msg: body of " +
                                     std::to_string(c.code));
    } else {
      EXPECT_TRUE(check.ok());
    }
  }
}

TEST_F(WebPeer, RedirectsFollowedOrNot) {
  struct Case {
    const char* name;
    std::string follow;
    std::string method;
    std::string path;
    std::string body;
    bool streamedBody;
    int wantCode;
    std::string wantBody;
    std::string wantErr;  // substring
  };
  // An empty follow value and "yes" both follow redirects, "no" does not. /r/10 needs ten hops to
  // reach /r/0 and is still allowed, while /r/11 is stopped at the eleventh and keeps the 302 of
  // the last answer.
  const Case cases[] = {
      {"off: one round trip", "no", "GET", "/r/3", "", false, 302, "redirecting", ""},
      {"on: followed", "", "GET", "/r/3", "", false, 200, "arrived by GET with []", ""},
      {"ten redirects are fine", "yes", "GET", "/r/10", "", false, 200, "arrived by GET with []", ""},
      {"the eleventh fails", "", "GET", "/r/11", "", false, 302, "", "stopped after 10 redirects"},
      {"303 turns POST into GET", "", "POST", "/r/1?code=303", "payload", false, 200, "arrived by GET with []", ""},
      {"301 turns PUT into GET", "", "PUT", "/r/1?code=301", "payload", false, 200, "arrived by GET with []", ""},
      {"307 resends the body", "", "POST", "/r/2?code=307", "payload", false, 200,
       "arrived by POST with [payload]", ""},
      {"308 resends PUT", "", "PUT", "/r/1?code=308", "payload", false, 200, "arrived by PUT with [payload]", ""},
      {"307 with a streamed body stands", "", "POST", "/r/1?code=307", "payload", true, 307, "redirecting", ""},
  };
  for (const Case& c : cases) {
    utils::WebPage wp;
    wp.Url = base_ + c.path;
    wp.Method = c.method;
    wp.FollowRedirects = c.follow;
    if (!c.body.empty()) {
      wp.BodyType = "text/plain";
      if (c.streamedBody) {
        auto in = std::make_shared<std::istringstream>(c.body);
        // Wraps a stream that the client reads through a plain IStreamReader. The table expects
        // such a body not to be sent a second time, so a 307 comes back to the caller, unlike with
        // a StringReader. The base class is given a reference to the stream, so keep holds it
        // alive as long as the reader.
        struct Held : utils::IStreamReader {
          std::shared_ptr<std::istringstream> keep;
          explicit Held(std::shared_ptr<std::istringstream> s) : IStreamReader(*s), keep(std::move(s)) {}
        };
        wp.Body = std::make_shared<Held>(in);
      } else {
        wp.Body = std::make_shared<utils::StringReader>(c.body);
      }
    }
    auto err = wp.DoRequest();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_NE(err.message().find(c.wantErr), std::string::npos) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(wp.RespBody, c.wantBody) << c.name;
    }
    // Checked in the failing case as well: the status of the last response must survive the error.
    EXPECT_EQ(wp.StatusCode, c.wantCode) << c.name;
    if (c.wantCode / 100 == 3) {
      EXPECT_FALSE(wp.RespHeader.Get("Location").empty()) << c.name;
    }
  }
}

TEST_F(WebPeer, RedirectKeepsCredentialsOnlyOnSameHost) {
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string to;
    std::string wantAuthAtEnd;
  };
  // Both targets lead to the same server, but the second names the host differently. That
  // difference in the text of the address is enough for the credentials to be dropped.
  for (const Case& c : {Case{"http://127.0.0.1:" + port + "/r/0", "auth=Basic dXNlcjpwYXNz"},
                        Case{"http://localhost:" + port + "/r/0", "auth="}}) {
    {
      std::lock_guard<std::mutex> l(mu_);
      hops_.clear();
    }
    utils::WebPage wp;
    wp.Url = base_ + "/r/1?to=" + c.to;
    wp.User = "user";
    wp.Password = "pass";
    auto err = wp.DoRequest();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(wp.StatusCode, 200);
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_EQ(hops_.size(), 2u);
    EXPECT_NE(hops_[0].find("auth=Basic dXNlcjpwYXNz"), std::string::npos) << hops_[0];
    // The space is part of the check. A recorded hop goes on with " type=" after the credentials,
    // so "auth= " matches just an empty value, whereas "auth=" alone would match any hop.
    EXPECT_NE(hops_[1].find(c.wantAuthAtEnd + " "), std::string::npos) << hops_[1];
  }
}

TEST_F(WebPeer, TimeOuts) {
  struct Case {
    const char* name;
    std::string follow;
    std::string path;
    bool stream;
  };
  // /slow holds back the whole answer, while /trickle sends its head at once. The streamed cases
  // thus show that the time-out still runs after DoRequestFile has returned and the caller is
  // reading the body.
  for (const Case& c : {Case{"whole exchange", "", "/slow", false}, Case{"round trip", "no", "/slow", false},
                        Case{"body read by the caller", "", "/trickle", true},
                        Case{"body, one round trip", "no", "/trickle", true}}) {
    utils::WebPage wp;
    wp.Url = base_ + c.path;
    wp.FollowRedirects = c.follow;
    wp.Timeout = 400ms;
    auto t0 = std::chrono::steady_clock::now();
    utils::Status err;
    if (c.stream) {
      err = wp.DoRequestFile();
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(wp.StatusCode, 200) << c.name;
      err = utils::ReadAll(*wp.RespReader).status();
      wp.RespReader->Close();
    } else {
      err = wp.DoRequest();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find("time"), std::string::npos) << c.name << ": " << err.message();
    // The lower bound leaves 50 ms for timer inaccuracy below the 400 ms set. The upper one is
    // well under the peer's 5 seconds, so it was the client that gave up.
    EXPECT_GE(took, 350ms) << c.name;
    EXPECT_LT(took, 2500ms) << c.name;
    std::printf("%s: %s after %lld ms\n", c.name, err.message().c_str(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
}

TEST_F(WebPeer, DoRequestFileStreamsAndClosesEarly) {
  utils::WebPage wp;
  wp.Url = base_ + "/trickle";
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wp.DoRequestFile().ok());
  EXPECT_EQ(wp.StatusCode, 200);
  EXPECT_EQ(wp.Status, "200 OK");
  char buf[100];
  auto n = wp.RespReader->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 0u);
  EXPECT_TRUE(wp.RespReader->Close().ok());  // stops the transfer, far before the 5 s body ends
  // The body would go on for about 5 seconds, so staying below 3 shows that Close did not wait for
  // it to drain.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(wp.RespReader->Read(buf, sizeof buf).ok());
}

TEST_F(WebPeer, BodySinkTakesTheBodyPieceByPiece) {
  // The whole body reaches the sink in order, with the answer's status, and RespBody stays
  // empty; redirect bodies that are followed never reach it.
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  for (const Case& c : {Case{"/status/200", 200, "body of 200"}, Case{"/status/404", 404, "body of 404"},
                        Case{"/r/2", 200, "arrived by GET with []"}}) {
    utils::WebPage wp;
    wp.Url = base_ + c.path;
    std::string got;
    std::vector<int> codes;
    wp.BodySink = [&](int status, std::string_view piece) {
      codes.push_back(status);
      got.append(piece);
      return utils::OkStatus();
    };
    ASSERT_TRUE(wp.DoRequest().ok()) << c.path;
    EXPECT_EQ(wp.StatusCode, c.code) << c.path;
    EXPECT_EQ(got, c.body) << c.path;
    EXPECT_TRUE(wp.RespBody.empty()) << c.path;
    // Without this check the loop below would pass when the sink was never called.
    ASSERT_FALSE(codes.empty()) << c.path;
    for (int code : codes) EXPECT_EQ(code, c.code) << c.path;
  }
  // A sink failure ends the exchange with that failure, before the body's end.
  utils::WebPage wp;
  wp.Url = base_ + "/trickle";
  auto t0 = std::chrono::steady_clock::now();
  // Fails on its first piece. The message must reach the caller unchanged, with no address or
  // method put around it.
  wp.BodySink = [](int, std::string_view) { return utils::Status::Error("enough"); };
  EXPECT_EQ(wp.DoRequest().message(), "enough");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(WebPeer, MultipartLayouts) {
  const std::string dir = TempDir();
  std::ofstream(dir + "/a.appx") << "content of a";
  // The explicit length keeps the NUL in the middle; as a plain C string the content would end
  // after the first letter.
  std::ofstream(dir + "/b.dat") << std::string("b\0b", 3);

  {  // PostMultiform: fields, then one part per file under its own field, base names.
    utils::WebPage wp;
    wp.Url = base_ + "/form";
    wp.Method = "POST";
    // The expected list shows that parts carry the base name of the path and not the folder, and
    // that the content type is the generic binary one.
    auto err = wp.PostMultiform({{"first", dir + "/a.appx"}, {"second", dir + "/b.dat"}}, {{"type", "mp4"}});
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(wp.StatusCode, 200);
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(parts_, (std::vector<std::string>{"file first a.appx application/octet-stream = content of a",
                                                "file second b.dat application/octet-stream = " + std::string("b\0b", 3),
                                                "field type = mp4"}));
  }
  {  // PostMultiformSync: field name and file name both the entry's name.
    utils::WebPage wp;
    wp.Url = base_ + "/form";
    wp.Method = "POST";
    auto err = wp.PostMultiformSync({{"pkg.appx", dir + "/a.appx"}});
    ASSERT_TRUE(err.ok()) << err.message();
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(parts_, (std::vector<std::string>{"file pkg.appx pkg.appx application/octet-stream = content of a"}));
  }
  {  // PostFile: fields ahead of the one file part; the response stays open.
    utils::WebPage wp;
    wp.Url = base_ + "/form";
    wp.Method = "POST";
    wp.Fields = {{"hash", "abc"}, {"idx", "3"}};
    wp.FieldName = "block";
    wp.FileName = "blk.bin";
    wp.File = std::make_shared<utils::StringReader>("block bytes");
    auto err = wp.PostFile();
    // As with DoRequestFile, the answer is left to the caller, who reads RespReader to its end and
    // closes it.
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(wp.RespReader);
    EXPECT_EQ(*utils::ReadAll(*wp.RespReader), "stored");
    wp.RespReader->Close();
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(parts_, (std::vector<std::string>{"file block blk.bin application/octet-stream = block bytes",
                                                "field hash = abc", "field idx = 3"}));
  }
  {  // Checks before anything is sent.
    int before;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Remembers the count so far, because the uploads above reached the same route; the checks
      // below must leave it as it was.
      before = requests_;
    }
    struct Case {
      std::shared_ptr<utils::Reader> file;
      std::string field, name, err;
    };
    const Case cases[] = {
        {nullptr, "f", "n", "invalid multipart file."},
        {std::make_shared<utils::StringReader>("x"), "  ", "n", "FieldName can not be empty."},
        {std::make_shared<utils::StringReader>("x"), "f", " ", "FileName can not be empty."},
    };
    for (const Case& c : cases) {
      utils::WebPage wp;
      wp.Url = base_ + "/form";
      wp.Method = "POST";
      wp.File = c.file;
      wp.FieldName = c.field;
      wp.FileName = c.name;
      EXPECT_EQ(wp.PostFile().message(), c.err);
    }
    utils::WebPage wp;
    wp.Url = base_ + "/form";
    // The blank name is rejected although the file exists, while the next two calls have a good
    // name but a missing file. In each case the request must not be started.
    EXPECT_EQ(wp.PostMultiform({{" ", dir + "/a.appx"}}).message(), "bad field name:  ");
    EXPECT_FALSE(wp.PostMultiform({{"f", dir + "/missing"}}).ok());
    EXPECT_FALSE(wp.PostMultiformSync({{"f", dir + "/missing"}}).ok());
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(requests_, before) << "a refused upload reached the peer";
  }
  fs::remove_all(dir);
}

// A file that fails part-way: PostMultiform aborts the body, the peer never sees the final
// boundary, and the caller gets the read error.
class FailingFile : public utils::Reader {
 public:
  // Delivers the given number of bytes and then fails on each further read. It never reports an
  // ordinary end, so a caller cannot mistake the break for a short file.
  explicit FailingFile(size_t goodBytes) : left_(goodBytes) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return utils::Status::Error("read big.bin: input/output error");
    size_t k = std::min(n, left_);
    std::memset(buf, 'z', k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

TEST(WebPageRaw, MultiformReadFailureAbortsBody) {
  // Declared before the peer and so destroyed after it: the peer's destructor joins the handler
  // thread that sends on this channel.
  utils::Chan<Body> seen(1);
  RawPeer peer([&](Conn& c) {
    std::string head = c.ReadHead();
    Body b;
    ReadBody(c, head, b, 0);
    // The answer is withheld for a broken body, so a success seen by the client would mean that it
    // had sent a complete one.
    if (b.complete) c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    seen.Send(b);
  });
  // The opener is shared by the whole process and the call returns the previous one. It ignores
  // the path, which is why /any/big.bin need not exist.
  auto old = utils::SetMultipartOpener([](const std::string&) -> utils::Result<std::unique_ptr<utils::Reader>> {
    return std::unique_ptr<utils::Reader>(new FailingFile(300000));
  });
  utils::WebPage wp;
  wp.Url = peer.Url("/hls_push");
  wp.Method = "POST";
  auto err = wp.PostMultiform({{"input", "/any/big.bin"}});
  // Put back before the first assertion, since a failing ASSERT leaves the test at once and later
  // tests would open the fake file.
  utils::SetMultipartOpener(old);
  EXPECT_EQ(err.message(), "read big.bin: input/output error");
  auto b = seen.RecvFor(5s);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->complete) << "the body must end without its terminating chunk";
  // Much of the file must have been sent already, which shows that the upload is streamed and not
  // read in full first. The upper limit allows the 300000 good bytes and up to 1000 for the part's
  // header.
  EXPECT_GT(b->length, 100000u);
  EXPECT_LT(b->length, 300000u + 1000);
  // The body type reads like "multipart/form-data; boundary=..." and the boundary is what follows
  // the first equals sign.
  const std::string boundary = wp.BodyType.substr(wp.BodyType.find('=') + 1);
  EXPECT_EQ(b->tail.find("--" + boundary + "--"), std::string::npos) << "final boundary was sent";
}

TEST(WebPageRaw, SizedMultiformReadFailureAbortsBody) {
  utils::Chan<Body> seen(1);
  RawPeer peer([&](Conn& c) {
    std::string head = c.ReadHead();
    Body b;
    ReadBody(c, head, b, 0);
    // This call declares the length up front and does not use chunks. A break is therefore visible
    // to the peer just by the missing bytes, not by a missing final chunk.
    EXPECT_EQ(HeaderValue(head, "Transfer-Encoding"), "");
    EXPECT_NE(HeaderValue(head, "Content-Length"), "");
    if (b.complete) c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    seen.Send(b);
  });
  const std::string dir = TempDir();
  // The real file supplies the size for the declared length, while the replaced opener then
  // supplies 300000 bytes, half of it. The body falls short just as if the disk had failed midway.
  std::ofstream(dir + "/big.appx", std::ios::binary) << std::string(600000, 'z');  // measured length
  auto old = utils::SetMultipartOpener([](const std::string&) -> utils::Result<std::unique_ptr<utils::Reader>> {
    return std::unique_ptr<utils::Reader>(new FailingFile(300000));
  });
  utils::WebPage wp;
  wp.Url = peer.Url("/api/app/packagemanager/package");
  wp.Method = "POST";
  auto err = wp.PostMultiformSync({{"big.appx", dir + "/big.appx"}});
  utils::SetMultipartOpener(old);
  EXPECT_FALSE(err.ok());
  auto b = seen.RecvFor(5s);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->complete) << "the body must end short of its length";
  EXPECT_LT(b->length, 300000u + 1000);
  const std::string boundary = wp.BodyType.substr(wp.BodyType.find('=') + 1);
  EXPECT_EQ(b->tail.find("--" + boundary + "--"), std::string::npos) << "final boundary was sent";
  fs::remove_all(dir);
}

TEST(WebPageRaw, PostFileWriterFailureAndJoin) {
  utils::Chan<Body> seen(1);
  RawPeer peer([&](Conn& c) {
    std::string head = c.ReadHead();
    Body b;
    ReadBody(c, head, b, 0);
    if (b.complete) c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    seen.Send(b);
  });
  // The test keeps its own reference so that it can count the owners after the call; a third one
  // would mean that the sending side still holds the reader.
  auto file = std::make_shared<FailingFile>(70000);
  utils::WebPage wp;
  wp.Url = peer.Url("/block");
  wp.Method = "POST";
  wp.FieldName = "file";
  wp.FileName = "b";
  wp.File = file;
  auto err = wp.PostFile();
  EXPECT_EQ(err.message(), "read big.bin: input/output error");
  // The writer has ended: the file is no longer shared with it.
  EXPECT_EQ(file.use_count(), 2);  // ours and wp.File
  auto b = seen.RecvFor(5s);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->complete);
}

TEST(WebPageRaw, LargeStreamedUploadFlatMemory) {
  const std::string dir = TempDir();
  const std::string path = dir + "/big.bin";
  constexpr off_t kSize = off_t(1) << 30;
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);  // sparse; a few markers catch misplaced bytes
    // Writes one marker in each 64 MiB step, 16 in all. Each contains its own offset, so blocks
    // that were swapped or repeated change the checksum, which a file of zeros alone would not
    // show.
    for (off_t off = 0; off < kSize; off += 64 << 20) {
      std::string mark = "marker at " + std::to_string(off);
      ASSERT_EQ(pwrite(fd, mark.data(), mark.size(), off + 12345), ssize_t(mark.size()));
    }
    ::close(fd);
  }
  // Computed before the memory baseline is taken, so this block's 1 MiB buffer is not counted as
  // growth of the upload.
  uLong fileCrc = crc32(0, nullptr, 0);
  {
    int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      fileCrc = crc32(fileCrc, reinterpret_cast<Bytef*>(buf.data()), uInt(n));
    ::close(fd);
  }
  utils::Chan<Body> seen(1);
  RawPeer peer([&](Conn& c) {
    std::string head = c.ReadHead();
    Body b;
    // Keeps the first 4096 bytes, enough for the header of the single part; the rest is just
    // counted and checksummed, so the receiver does not hold the file either.
    ReadBody(c, head, b, 4096);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nreceived");
    seen.Send(b);
  });
  // The peer runs in this same process, so its buffers are included in the growth measured below.
  const long rssBefore = PeakRssKiB();
  utils::WebPage wp;
  wp.Url = peer.Url("/hls_push");
  wp.Method = "POST";
  auto t0 = std::chrono::steady_clock::now();
  auto err = wp.PostMultiform({{"input", path}});
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(wp.RespBody, "received");
  auto b = seen.RecvFor(5s);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->complete);
  const std::string boundary = wp.BodyType.substr(wp.BodyType.find('=') + 1);
  const std::string prefix = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"input\"; filename=\"big.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
  const std::string suffix = "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(b->kept.substr(0, prefix.size()), prefix);
  // The body must be exactly the part header, the 1 GiB file and the closing boundary, with no
  // byte more.
  EXPECT_EQ(b->length, uint64_t(prefix.size() + kSize + suffix.size()));
  // crc32_combine gives the checksum of two joined pieces from their separate checksums and the
  // length of the second. Applied to header, file and closing boundary in turn, it yields the
  // expected value without building or rereading the 1 GiB body.
  uLong want = crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), uInt(prefix.size()));
  want = crc32_combine(want, fileCrc, kSize);
  want = crc32_combine(want, crc32(0, reinterpret_cast<const Bytef*>(suffix.data()), uInt(suffix.size())),
                       off_t(suffix.size()));
  EXPECT_EQ(b->crc, want) << "content differs";
  // The limit is 64 MiB, written in KiB as 64 * 1024, times the sanitizer factor.
  const long grown = PeakRssKiB() - rssBefore;
  // A sanitizer keeps freed blocks aside for a while (AddressSanitizer's quarantine holds up
  // to 256 MiB) and adds its own bookkeeping: the bound grows with it, still far below the
  // 1 GiB that holding the upload whole would take.
  EXPECT_LT(grown, 64 * 1024 * testsupport::kSanitizerMemoryFactor)
      << "peak memory grew by " << grown << " KiB for a 1 GiB upload";
  std::printf("1 GiB multipart upload: %.2f s (%.0f MiB/s), peak memory growth %ld KiB\n", secs, 1024 / secs,
              grown);
  fs::remove_all(dir);
}

TEST(WebPageRaw, RequestHeadAsWritten) {
  utils::Chan<std::string> heads(10);
  // One answer per connection, said so: without "Connection: close" the client may reuse the
  // connection while the peer closes it, and a large body then meets a reset.
  RawPeer peer([&](Conn& c) {
    std::string head = c.ReadHead();
    Body b;
    ReadBody(c, head, b);
    // Head and body travel as one string, so the tables can look for body text in the same way as
    // for headers.
    heads.Send(head + b.kept);
    c.Write(
        "HTTP/1.1 201 Created Here\r\nConnection: close\r\nSet-Cookie: sid=abc; Path=/; HttpOnly\r\n"
        "Set-Cookie: theme=\"dark\"; Max-Age=60; Secure\r\n"
        "Content-Disposition: attachment; filename=\"out put.mp4\"\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  });
  struct Case {
    const char* name;
    std::function<void(utils::WebPage&)> fill;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The absent entries start with a line break so that they match a header's name at the start of
  // a line and not the same word inside a value or the body.
  const Case cases[] = {
      {"plain POST, nothing added",
       [](utils::WebPage& wp) {
         wp.Method = "POST";
         wp.Body = std::make_shared<utils::StringReader>("{\"x\":1}");
       },
       {"POST /h HTTP/1.1\r\n", "\r\nContent-Length: 7\r\n", "{\"x\":1}"},
       {"\r\nContent-Type:", "\r\nExpect:", "\r\nAccept:", "\r\nAuthorization:"}},
      {"user without password sends no authentication",
       [](utils::WebPage& wp) { wp.User = "u"; },
       {"GET /h HTTP/1.1\r\n"},
       {"\r\nAuthorization:"}},
      {"basic auth, type, headers and an empty value",
       [](utils::WebPage& wp) {
         wp.Method = "PUT";
         wp.User = "dev";
         wp.Password = "s3cret";
         wp.BodyType = "application/json";
         // Set in lower case and expected as X-Csrf-Token. The header with an empty value must
         // still be sent, not dropped.
         wp.SetHeader("x-csrf-token", "tok");
         wp.SetHeader("X-Empty", "");
         wp.Body = std::make_shared<utils::StringReader>("[]");
       },
       {"PUT /h HTTP/1.1\r\n", "\r\nAuthorization: Basic ZGV2OnMzY3JldA==\r\n", "\r\nContent-Type: application/json\r\n",
        "\r\nX-Csrf-Token: tok\r\n", "\r\nX-Empty:", "\r\nContent-Length: 2\r\n"},
       {"\r\nExpect:"}},
      {"a large POST still sends no Expect",
       [](utils::WebPage& wp) {
         wp.Method = "POST";
         // 2 << 20 is 2097152 bytes, the length expected below. With an Expect header a client
         // would wait for an interim answer, which this peer does not give because it goes
         // straight on to read the body.
         wp.Body = std::make_shared<utils::StringReader>(std::string(2 << 20, 'a'));
       },
       {"\r\nContent-Length: 2097152\r\n"},
       {"\r\nExpect:", "\r\nContent-Type:"}},
      {"DELETE without body",
       [](utils::WebPage& wp) { wp.Method = "DELETE"; },
       {"DELETE /h HTTP/1.1\r\n"},
       {"\r\nContent-Length:", "\r\nTransfer-Encoding:"}},
  };
  for (const Case& c : cases) {
    utils::WebPage wp;
    wp.Url = peer.Url("/h");
    c.fill(wp);
    auto err = wp.DoRequest();
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    auto head = heads.RecvFor(5s);
    ASSERT_TRUE(head) << c.name;
    for (const auto& p : c.present) EXPECT_NE(head->find(p), std::string::npos) << c.name << ": " << p << "\n" << *head;
    for (const auto& a : c.absent) EXPECT_EQ(head->find(a), std::string::npos) << c.name << ": " << a << "\n" << *head;
    EXPECT_EQ(wp.StatusCode, 201);
    EXPECT_EQ(wp.Status, "201 Created Here");
    // The two Set-Cookie lines must stay separate entries in the order received, not be joined
    // into one value.
    ASSERT_EQ(wp.Cookies.size(), 2u);
    EXPECT_EQ(wp.Cookies[0].Name, "sid");
    EXPECT_EQ(wp.Cookies[0].Value, "abc");
    EXPECT_TRUE(wp.Cookies[0].HttpOnly);
    // The quotes around the value belong to the header's syntax and are removed.
    EXPECT_EQ(wp.Cookies[1].Value, "dark");
    EXPECT_EQ(wp.Cookies[1].MaxAge, 60);
    EXPECT_TRUE(wp.Cookies[1].Secure);
    EXPECT_EQ(wp.GetMulitpartFileName().value(), "out put.mp4");
    nlohmann::json j;
    ASSERT_TRUE(wp.JsonUnmarshal(j).ok());
    EXPECT_EQ(j["a"], 1);
    if (wp.Header && !wp.BodyType.empty()) {  // the request's own map got what the send added
      EXPECT_EQ(wp.Header->Get("Content-Type"), wp.BodyType);
    }
  }
}

TEST(WebPageRaw, BodyReadFailureKeepsStatus) {
  RawPeer peer([](Conn& c) {
    c.ReadHead();
    // Promises 1000 bytes and sends 13; the connection is closed when the handler returns.
    c.Write("HTTP/1.1 202 Accepted\r\nContent-Length: 1000\r\nX-Kept: yes\r\n\r\nonly a little");
  });
  utils::WebPage wp;
  wp.Url = peer.Url("/cut");
  // The error concerns the body alone: the status line and the headers had arrived and must stay
  // readable.
  auto err = wp.DoRequest();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(wp.StatusCode, 202);
  EXPECT_EQ(wp.Status, "202 Accepted");
  EXPECT_EQ(wp.RespHeader.Get("X-Kept"), "yes");
  nlohmann::json j;
  // The 13 bytes that did come are not offered as a body, so half a document cannot be parsed by
  // mistake.
  EXPECT_EQ(wp.JsonUnmarshal(j).message(), "Webpage: can not unmarshal nil response body.");
}

TEST(WebPageRaw, EnvelopeChecks) {
  struct Case {
    std::string status;
    std::string body;
    std::string errPro;
  };
  // Code 10200 is the one success value. The HTTP status is judged first, so the 500 with a body
  // that is no JSON reports its status and not a parse error. 1.02e4 equals 10200 but is read as a
  // floating-point number, hence the "10200.0" in its message.
  const Case cases[] = {
      {"200 OK", R"({"code":10200,"msg":"ok","data":{}})", ""},
      {"200 OK", R"({"code":10403,"msg":"token mismatch"})", "J request failed, response status: 10403, msg: token mismatch"},
      {"500 Internal Server Error", "boom", "J request failed. status: 500,msg: boom"},
      {"299 Odd", R"({"code":10200})", ""},
      {"200 OK", R"({"code":-10200,"msg":"neg"})", "J request failed, response status: -10200, msg: neg"},
      {"200 OK", R"({"code":9223372036854775807,"msg":"max"})",
       "J request failed, response status: 9223372036854775807, msg: max"},
      // Above INT64_MAX: no envelope code at all, not a wrapped-round negative one.
      {"200 OK", R"({"code":9223372036854775808,"msg":"over"})",
       "json: cannot unmarshal number 9223372036854775808 into field code of type int"},
      {"200 OK", R"({"code":18446744073709551615,"msg":"over"})",
       "json: cannot unmarshal number 18446744073709551615 into field code of type int"},
      // A fraction or an exponent is no integer code either: 10200.5 is not success.
      {"200 OK", R"({"code":10200.5,"msg":"frac"})",
       "json: cannot unmarshal number 10200.5 into field code of type int"},
      {"200 OK", R"({"code":1.02e4,"msg":"exp"})",
       "json: cannot unmarshal number 10200.0 into field code of type int"},
      {"200 OK", R"({"code":"10200","msg":"text"})", "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const Case& c : cases) {
    RawPeer peer([&](Conn& conn) {
      conn.ReadHead();
      conn.Write("HTTP/1.1 " + c.status + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    });
    utils::WebPage wp;
    wp.Url = peer.Url("/j");
    ASSERT_TRUE(wp.DoRequest().ok());
    // An empty expected text stands for success, as the message of a good status is empty.
    EXPECT_EQ(wp.CheckErrPro("J").message(), c.errPro) << c.body;
  }
  utils::WebPage bad;
  // The status is set by hand without a request, so the call gets past the HTTP check and meets
  // the empty body.
  bad.StatusCode = 200;
  EXPECT_FALSE(bad.CheckErrPro("J").ok()) << "an empty body is not an envelope";
}

TEST(WebPageRaw, TransportErrors) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(DeadPort());
  struct Case {
    const char* name;
    std::string url, method;
    std::string err;  // substring
  };
  // Apart from the refused connection these fail on the request itself: an invalid method, an
  // address that cannot be parsed and a scheme that is not supported.
  const Case cases[] = {
      {"refused", dead + "/x", "GET", "Get \"" + dead + "/x\": "},
      {"bad method", dead, "BAD METHOD", "net/http: invalid method \"BAD METHOD\""},
      {"bad address", "http://[::1/x", "GET", "parse \"http://[::1/x\""},
      {"unsupported scheme", "ftp://127.0.0.1/x", "GET", "unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    utils::WebPage wp;
    wp.Url = c.url;
    wp.Method = c.method;
    auto err = wp.DoRequest();
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find(c.err), std::string::npos) << c.name << ": " << err.message();
    // Zero means that no response was received, which tells these errors from one that breaks off
    // during the body.
    EXPECT_EQ(wp.StatusCode, 0);
  }
  const std::string dir = TempDir();
  std::ofstream(dir + "/p.appx") << "pkg";
  utils::WebPage wp;
  wp.Url = dead + "/upload";
  wp.Method = "POST";
  // Both upload calls must return an error when the connection is refused, even though the file
  // itself is fine and its content is never taken.
  EXPECT_FALSE(wp.PostMultiformSync({{"p.appx", dir + "/p.appx"}}).ok());
  utils::WebPage wp2;
  wp2.Url = dead + "/upload";
  wp2.Method = "POST";
  EXPECT_FALSE(wp2.PostMultiform({{"input", dir + "/p.appx"}}).ok());
  utils::WebPage proxied;
  proxied.Url = "http://127.0.0.1:1/";
  // The request's own address is valid here, so the error has to quote the proxy's address.
  EXPECT_NE(proxied.DoRequestWithProxy("http://[bad").message().find("parse \"http://[bad\""), std::string::npos);
  fs::remove_all(dir);
}

TEST(WebPageRaw, ThroughProxy) {
  utils::Chan<std::string> lines(1);
  RawPeer proxy([&](Conn& c) {
    std::string head = c.ReadHead();
    lines.Send(head.substr(0, head.find("\r\n")));
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  });
  utils::WebPage wp;
  // Names under .invalid are reserved and do not resolve. The request can succeed just because the
  // client leaves the name to the proxy.
  wp.Url = "http://cloud.invalid/api/x";
  auto err = wp.DoRequestWithProxy(proxy.Url(""));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(wp.RespBody, "proxy");
  // A proxy is given the full address in the request line, whereas a server contacted directly
  // gets the path alone, as in RequestHeadAsWritten.
  EXPECT_EQ(lines.RecvFor(5s), "GET http://cloud.invalid/api/x HTTP/1.1");
}

// Self-signed TLS peer: accepted with checking off, refused with it on.
// A pinned request checks the peer's key even with certificate checking off, and never rides on
// a connection that was opened without that pin.
TEST(WebPageRaw, PinnedKeyAndThePoolsKey) {
  std::signal(SIGPIPE, SIG_IGN);  // the peer's side of a refused handshake may meet a closed socket
  const std::string dir = TempDir();
  // Makes a key and a self-signed certificate, then writes the pin: the public key in DER form,
  // hashed with SHA-256 and encoded in base64. The pin thus belongs to the key, not to the
  // certificate around it.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k.pem -out " + dir +
                          "/c.pem -days 1 -subj /CN=portal 2>/dev/null && openssl x509 -in " + dir +
                          "/c.pem -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                          "-binary | base64 > " + dir + "/pin";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Extraction by >> stops at white space, which leaves out the line break that base64 writes.
  std::string pin;
  std::ifstream(dir + "/pin") >> pin;
  pin = "sha256//" + pin;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir + "/c.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir + "/k.pem").c_str(), SSL_FILETYPE_PEM), 1);
  {
    // The inner block ends the peer and joins its threads before these counters go and before the
    // context is freed.
    std::atomic<int> connections{0}, requests{0};
    RawPeer peer(
        [&](Conn& c) {
          connections++;
          for (;;) {  // keeps the connection for the next request
            std::string head = c.ReadHead();
            // An empty head means that the client closed the connection, either from its pool or
            // after refusing the key.
            if (head.empty()) return;
            requests++;
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          }
        },
        ctx);
    struct Case {
      std::string pin;
      bool ok;
      int connections, requests;  // seen by the peer afterwards
    } cases[] = {
        {"", true, 1, 1},                                              // kept in the pool
        {pin, true, 2, 2},                                             // not the unpinned one
        {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false, 3, 2},  // refused, nothing sent
        {pin, true, 3, 3},                                             // the pinned one again
    };
    for (const auto& c : cases) {
      utils::WebPage wp;
      wp.Url = peer.Url("/portal");
      // Certificate checking stays off in all cases, so the self-signed certificate is no obstacle
      // and the pin alone decides.
      wp.InsecureSkipVerify = true;
      wp.PinnedPublicKey = c.pin;
      auto err = wp.DoRequest();
      EXPECT_EQ(err.ok(), c.ok) << c.pin << ": " << err.message();
      // The peer counts a connection on its own thread, possibly after the client has already
      // returned with a refusal. The loop waits up to half a second for that. Requests need no
      // wait, as they are counted before the answer is written.
      for (int i = 0; i < 100 && connections.load() < c.connections; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(connections.load(), c.connections) << c.pin;
      EXPECT_EQ(requests.load(), c.requests) << c.pin;
    }
  }
  SSL_CTX_free(ctx);
  fs::remove_all(dir);
}

TEST(WebPageRaw, SelfSignedCertificate) {
  const std::string dir = TempDir();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k.pem -out " + dir +
                          "/c.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, (dir + "/c.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir + "/k.pem").c_str(), SSL_FILETYPE_PEM), 1);
  {
    RawPeer peer(
        [](Conn& c) {
          std::string head = c.ReadHead();
          if (head.empty()) return;
          // Closing after each answer gives every case a new handshake; otherwise the checked
          // request might ride on a connection that was opened without checking.
          c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\nsecret");
        },
        ctx);
    // The checked request stands between two unchecked ones, so the setting must hold for its own
    // request and not carry over to the next.
    struct Case {
      bool skip;
      bool stream;
      bool ok;
    };
    // DoRequestFile never switches checking off.
    for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{true, false, true},
                          Case{true, true, false}}) {
      utils::WebPage wp;
      wp.Url = peer.Url("/portal");
      wp.InsecureSkipVerify = c.skip;
      auto err = c.stream ? wp.DoRequestFile() : wp.DoRequest();
      EXPECT_EQ(err.ok(), c.ok) << "skip=" << c.skip << " stream=" << c.stream << ": " << err.message();
      if (c.ok && !c.stream) {
        EXPECT_EQ(wp.RespBody, "secret");
      }
      if (!c.ok) {
        // The refusal happens during the handshake, before any HTTP answer, so no status may be
        // left behind.
        EXPECT_EQ(wp.StatusCode, 0);
      }
    }
  }
  SSL_CTX_free(ctx);
  fs::remove_all(dir);
}

TEST(WebPageRaw, AddHeadersKeepsFirstValues) {
  utils::HttpHeader h;
  // The two spellings are one header with two values, of which AddHeaders takes over the first.
  h.Add("x-amz-meta", "one");
  h.Add("X-Amz-Meta", "two");
  h.Add("range", "bytes=0-1");
  utils::WebPage wp;
  wp.SetHeader("Old", "gone");
  wp.AddHeaders(h);
  ASSERT_TRUE(wp.Header);
  EXPECT_EQ(wp.Header->Values("X-Amz-Meta"), std::vector<std::string>{"one"});
  EXPECT_EQ(wp.Header->Get("Range"), "bytes=0-1");
  // AddHeaders replaces the request's map and does not merge into it, so a header set earlier is
  // gone. Set single headers after this call.
  EXPECT_FALSE(wp.Header->Has("Old"));
  EXPECT_EQ(utils::HttpHeader::CanonicalKey("content-md5"), "Content-Md5");
  // A space is not allowed in a header name, so such a key is returned unchanged rather than
  // capitalised.
  EXPECT_EQ(utils::HttpHeader::CanonicalKey("bad key"), "bad key");
}

TEST(WebPageRaw, ContentDispositionForms) {
  struct Case {
    std::string value;
    std::string name;
    bool ok;
  };
  // No header, or a disposition without a file name, is a good result with an empty name. A
  // parameter without a value and a missing disposition type are errors. In the filename* form the
  // percent codes are decoded to bytes, so %E8 becomes the single byte E8.
  const Case cases[] = {
      {"", "", true},
      {"attachment; filename=plain.tar", "plain.tar", true},
      {"attachment; filename=\"q\\\"uote.mp4\"", "q\"uote.mp4", true},
      {"attachment; filename*=UTF-8''%E8%AF%BE.mp4", "\xE8\xAF\xBE.mp4", true},
      {"attachment", "", true},
      {"attachment; filename", "", false},
      {"; filename=x", "", false},
  };
  for (const Case& c : cases) {
    RawPeer peer([&](Conn& conn) {
      conn.ReadHead();
      // An empty value leaves the header out altogether instead of sending it blank.
      std::string h = c.value.empty() ? "" : "Content-Disposition: " + c.value + "\r\n";
      conn.Write("HTTP/1.1 200 OK\r\n" + h + "Content-Length: 0\r\n\r\n");
    });
    utils::WebPage wp;
    wp.Url = peer.Url("/f");
    ASSERT_TRUE(wp.DoRequest().ok());
    auto n = wp.GetMulitpartFileName();
    EXPECT_EQ(n.ok(), c.ok) << c.value;
    if (n.ok()) {
      // The name is compared just for good results, since a failed one holds no value to read.
      EXPECT_EQ(*n, c.name) << c.value;
    }
  }
}

}  // namespace
