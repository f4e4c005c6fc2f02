// The in-process HTTP server behind the main server's middleware chain, fed raw request bytes
// over loopback: multipart, form and body routes, static files. Nothing outside the static
// folder is ever served, every connection ends, and the temporary files of multipart bodies are
// always removed once the request is done.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"
#include "web/workers.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-PUBLIC-FOLDER";

struct Site {
  fs::path tmp, pub;
  web::Router router;
  web::Server server{router};

  Site() {
    const fs::path& root = fuzzutil::Scratch();
    tmp = root / "tmp";
    pub = root / "public";
    fs::create_directories(tmp);
    fs::create_directories(pub / "sub");
    fs::create_directories(root / "public-secret");
    fuzzutil::WriteFile(pub / "index.html", "<p>index</p>");
    fuzzutil::WriteFile(pub / "sub" / "a.txt", "a text");
    fuzzutil::WriteFile(root / "secret.txt", kSecret);
    fuzzutil::WriteFile(root / "public-secret" / "index.html", kSecret);
    // Any opening of the files beside the static folder is seen, whatever the reply looks
    // like (compressed, in chunks).
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    FUZZ_CHECK(watch >= 0);
    FUZZ_CHECK(::inotify_add_watch(watch, (root / "secret.txt").c_str(), IN_OPEN) >= 0);
    FUZZ_CHECK(::inotify_add_watch(watch, (root / "public-secret").c_str(), IN_OPEN) >= 0);
    // Multipart bodies spool their files under the temporary folder.
    ::setenv("TMPDIR", tmp.c_str(), 1);

    auto quiet = [](const std::string&) {};
    router.Use(web::RequestLog(quiet));
    router.Use(web::Recovery(quiet));
    router.Use(web::Static(pub.string()));
    router.Use(web::Gzip());
    router.Use(web::Renderer());
    router.Use(web::Recovery(quiet));
    router.Use(web::HeaderMiddleware());

    router.POST("/upload", [](web::Context& c) {
      if (!c.ParseMultipartForm().ok()) return c.Status(400);
      uint64_t total = 0;
      for (const auto& f : c.FormFiles()) {
        FUZZ_CHECK(fs::exists(f.path));
        total += f.size;
      }
      c.String(200, std::to_string(c.FormFiles().size()) + " " + std::to_string(total) + " " +
                        c.FormValue("name"));
    });
    router.POST("/form", [](web::Context& c) {
      c.String(200, c.FormValue("a") + "|" + c.PostFormValue("b") + "|" +
                        std::to_string(c.Form().size()));
    });
    router.POST("/body", [](web::Context& c) {
      auto body = c.ReadAllBody();
      if (!body.ok()) return c.Status(c.BodyTooLarge() ? 413 : 400);
      c.Data(200, "application/octet-stream", *body);
    }, {web::BodyLimit(1 << 16)});
    router.GET("/q/:name/*rest", [](web::Context& c) {
      c.String(200, c.Param("name") + "|" + c.Param("rest") + "|" + c.Query("x"));
    });
    router.GET("/throw", [](web::Context&) { throw std::runtime_error("handler failed"); });
    FUZZ_CHECK(server.Start("127.0.0.1:0").ok());
  }
  int watch = -1;

  // Whether anything opened a file outside the static folder since the last call.
  bool OutsideOpened() {
    alignas(inotify_event) char buf[4096];
    bool opened = false;
    while (::read(watch, buf, sizeof buf) > 0) opened = true;
    return opened;
  }
};

Site& TheSite() {
  static Site* site = new Site();  // serves until the process ends
  return *site;
}

// A connection to the server from a loopback address and port of its own. The client ends each
// connection first, so its side waits a while (TIME_WAIT) before the pair can be used again:
// hundreds of thousands of inputs would use up the ephemeral ports, and a port waiting on a
// loopback address cannot be bound by anyone else. So the client takes its ports from
// 20000-20999, outside the range the system hands out (32768 and up), over 250 addresses: a
// pair comes round again only after 250,000 connections.
int Connect(uint16_t port) {
  static unsigned next = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned n = next++;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + n % 250);
    from.sin_port = htons(static_cast<uint16_t>(20000 + (n / 250) % 1000));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      return fd;
    ::close(fd);
  }
  FUZZ_CHECK(!"the server takes no connection");
  return -1;
}

std::string Exchange(uint16_t port, std::string_view request) {
  int fd = Connect(port);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  while (reply.size() < (4u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Site& site = TheSite();
  const std::string reply =
      Exchange(site.server.Port(), std::string_view(reinterpret_cast<const char*>(data), size));
  // Nothing outside the static folder is served (the echoing routes may send back the text of
  // the request itself).
  FUZZ_CHECK(!site.OutsideOpened());
  if (std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) == std::string_view::npos)
    FUZZ_CHECK(reply.find(kSecret) == std::string::npos);

  // Every connection ends once its client has gone ...
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // (the connection threads are the event loop's and stay; none may still be serving).
  while (site.server.OpenConnections() != 0 || web::ServingHttpThreads() != 0) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // ... and leaves no temporary file behind.
  const auto left = fuzzutil::Tree(site.tmp);
  if (!left.empty()) std::fprintf(stderr, "left in the temporary folder: %s\n", left[0].c_str());
  FUZZ_CHECK(left.empty());
  return 0;
}
