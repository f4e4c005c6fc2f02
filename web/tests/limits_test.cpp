// The connection limits: idle connections hold no thread, slow request heads and idle
// keep-alive connections are closed after their time-outs, handlers that wait hold up nobody
// and outlast every time-out, and the cap on open connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/server.h"
#include "testsupport/testutil.h"
#include "web/tests/testclient.h"
#include "web/workers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status ("VmRSS" in KiB, "Threads").
long StatusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// A raw loopback connection (no client library, so thousands stay cheap).
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closed with a reset: a client's close would leave its port in TIME-WAIT for a minute, in the
// way of other tests' listeners that take a free port.
void CloseHard(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads until the text holds `until` or the peer closes or `max` passes; what was read.
std::string ReadUntil(int fd, const std::string& until, std::chrono::milliseconds max,
                      bool* closed = nullptr) {
  std::string got;
  auto end = Clock::now() + max;
  if (closed) *closed = false;
  while (Clock::now() < end && (until.empty() || got.find(until) == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, n);
  }
  return got;
}

// True when the peer closes within `max` (EOF or reset) without sending anything more.
bool ClosedWithin(int fd, std::chrono::milliseconds max) {
  bool closed = false;
  ReadUntil(fd, "", max, &closed);
  return closed;
}

const std::string kGet = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

class LimitsTest : public ::testing::Test {
 protected:
  void Start(web::ServerOptions opts) {
    router.GET("/ok", [](web::Context& c) { c.String(200, "ok"); });
    router.GET("/sleep", [this](web::Context& c) {
      {
        std::unique_lock<std::mutex> lk(m);
        ++sleeping;
        cv.notify_all();
        cv.wait_for(lk, 20s, [&] { return released; });
      }
      c.String(200, "slept");
    });
    router.GET("/slow", [](web::Context& c) {
      std::this_thread::sleep_for(1200ms);
      c.String(200, "late but whole");
    });
    router.POST("/upload", [](web::Context& c) {
      auto b = c.ReadAllBody();
      c.String(200, b.ok() ? std::to_string(b.value().size()) : "failed");
    });
    server = std::make_unique<web::Server>(router, opts);
    ASSERT_TRUE(server->Start("127.0.0.1:0").ok());
    port = server->Port();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(m);
      released = true;
      cv.notify_all();
    }
    if (server) server->Stop();
  }

  web::Router router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
  std::mutex m;
  std::condition_variable cv;
  int sleeping = 0;
  bool released = false;
};

TEST_F(LimitsTest, TenThousandIdleConnectionsHoldNoThreadAndLittleMemory) {
  constexpr int kConns = 10000;
  // Both the server and the clients' process hold a descriptor per connection: an ordinary
  // user's soft limit (often 1024) is raised as far as the hard limit allows.
  if (!testsupport::RaiseOpenFileLimit(kConns + 1000))
    GTEST_SKIP() << "needs " << kConns + 1000 << " open files, more than the hard limit here";
  Start({});
  // Warm up the handler threads and the pool, so that what follows counts connections only.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(webtest::Get(port, "/ok").status, 200);
  const long rssBefore = StatusField("VmRSS"), threadsBefore = StatusField("Threads");

  // The clients live in a child process: the descriptors of both ends would not fit in one.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<int> fds;
    char ok = 1;
    for (int i = 0; i < kConns && ok; ++i) {
      int fd = Connect(port);
      // One request each, so every connection has been served and waits for its next one.
      if (fd < 0 || !SendAll(fd, kGet) ||
          ReadUntil(fd, "\r\n\r\nok", 5000ms).find("\r\n\r\nok") == std::string::npos)
        ok = 0;
      fds.push_back(fd);
    }
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(done[0], &c, 1);
    for (int fd : fds) CloseHard(fd);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 1) << "a client was not served";
  // Every connection is open on the server side.
  EXPECT_EQ(server->OpenConnections(), static_cast<size_t>(kConns));
  const long rssAfter = StatusField("VmRSS"), threadsAfter = StatusField("Threads");
  // A second request still comes back at once.
  EXPECT_EQ(webtest::Get(port, "/ok").status, 200);
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

  EXPECT_LT(rssAfter - rssBefore, 64 * 1024 * testsupport::kSanitizerMemoryFactor)
      << "KiB for " << kConns << " idle connections";
  EXPECT_LT(threadsAfter - threadsBefore, 20) << "threads for " << kConns << " idle connections";
  RecordProperty("idle_connection_bytes", std::to_string((rssAfter - rssBefore) * 1024 / kConns));
}

TEST_F(LimitsTest, SlowHeadAndIdleConnectionsClosedWhileOthersAreServed) {
  web::ServerOptions o;
  o.headerTimeout = 400ms;
  o.idleTimeout = 600ms;
  Start(o);
  auto start = Clock::now();
  // A head that trickles in a byte every 50 ms never completes in time.
  int slow = Connect(port);
  ASSERT_GE(slow, 0);
  // A connection that says nothing at all has the header time-out too.
  int mute = Connect(port);
  ASSERT_GE(mute, 0);
  // A served connection that then idles.
  int idle = Connect(port);
  ASSERT_TRUE(SendAll(idle, kGet));
  ASSERT_NE(ReadUntil(idle, "\r\n\r\nok", 2000ms).find("\r\n\r\nok"), std::string::npos);
  auto idleSince = Clock::now();

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, maxMs{0};
  std::thread others([&] {
    webtest::Client c(port);
    while (!stop) {
      auto t = Clock::now();
      if (c.Do("GET", "/ok").status == 200) ++served;
      int ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
      maxMs = std::max(maxMs.load(), ms);
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: 0123456789\r\n\r\n";
  bool slowClosed = false;
  Clock::time_point slowClosedAt;
  for (size_t i = 0; i < head.size(); ++i) {
    if (::send(slow, &head[i], 1, MSG_NOSIGNAL) != 1 || ClosedWithin(slow, 50ms)) {
      slowClosed = true;
      slowClosedAt = Clock::now();
      break;
    }
  }
  EXPECT_TRUE(slowClosed) << "the slow head was let through";
  auto slowMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowClosedAt - start);
  EXPECT_GE(slowMs.count(), 350);
  EXPECT_LT(slowMs.count(), 1500);
  EXPECT_TRUE(ClosedWithin(mute, 1000ms));
  EXPECT_TRUE(ClosedWithin(idle, 1500ms));
  auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleSince);
  EXPECT_GE(idleMs.count(), 550);
  stop = true;
  others.join();
  // The busy connection was never idle long enough to be closed, and was served throughout.
  EXPECT_GE(served.load(), 20);
  EXPECT_LT(maxMs.load(), 300);
  for (int fd : {slow, mute, idle}) CloseHard(fd);
}

TEST_F(LimitsTest, TwoHundredWaitingHandlersLeaveANewRequestAnsweredAtOnce) {
  Start({});
  constexpr int kWaiting = 200;
  std::vector<int> fds;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n"));
    fds.push_back(fd);
  }
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return sleeping == kWaiting; }));
  }
  std::this_thread::sleep_for(100ms);  // let the pool settle with every thread busy
  auto t = Clock::now();
  int fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, kGet));
  std::string r = ReadUntil(fd, "\r\n\r\nok", 2000ms);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  EXPECT_NE(r.find("\r\n\r\nok"), std::string::npos);
  EXPECT_LT(ms, 50);
  CloseHard(fd);
  {
    std::lock_guard<std::mutex> lk(m);
    released = true;
    cv.notify_all();
  }
  for (int f : fds) {
    EXPECT_NE(ReadUntil(f, "slept", 10000ms).find("slept"), std::string::npos);
    CloseHard(f);
  }
}

TEST_F(LimitsTest, HandlersAndBodiesOutlastEveryTimeOut) {
  web::ServerOptions o;
  o.headerTimeout = 200ms;
  o.idleTimeout = 200ms;
  Start(o);
  // A handler that takes six times the longest time-out.
  int fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ReadUntil(fd, "late but whole", 5000ms).find("late but whole"), std::string::npos);
  // The same connection then carries another request.
  ASSERT_TRUE(SendAll(fd, kGet));
  EXPECT_NE(ReadUntil(fd, "\r\n\r\nok", 2000ms).find("\r\n\r\nok"), std::string::npos);
  CloseHard(fd);
  // A body that trickles in over a second is taken whole.
  fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(SendAll(fd, "b"));
  }
  EXPECT_NE(ReadUntil(fd, "\r\n\r\n10", 3000ms).find("\r\n\r\n10"), std::string::npos);
  CloseHard(fd);
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  web::ServerOptions o;
  o.maxConnections = 3;
  Start(o);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect(port));
    ASSERT_TRUE(SendAll(held.back(), kGet));
    ASSERT_NE(ReadUntil(held.back(), "\r\n\r\nok", 2000ms).find("ok"), std::string::npos);
  }
  int over = Connect(port);
  ASSERT_GE(over, 0);
  SendAll(over, kGet);
  EXPECT_TRUE(ClosedWithin(over, 2000ms));
  CloseHard(over);
  // One goes: the listener takes the next one again.
  CloseHard(held.back());
  held.pop_back();
  ASSERT_TRUE(testsupport::Eventually([&] { return server->OpenConnections() == 2; }));
  int next = Connect(port);
  ASSERT_TRUE(SendAll(next, kGet));
  EXPECT_NE(ReadUntil(next, "\r\n\r\nok", 2000ms).find("ok"), std::string::npos);
  CloseHard(next);
  for (int f : held) CloseHard(f);
}

}  // namespace
