// Handlers that wait never delay other requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "web/middleware.h"
#include "web/server.h"
#include "testsupport/testutil.h"
#include "web/tests/testclient.h"

namespace {

using namespace std::chrono_literals;

// Parks 200 clients in /sleep, times five /fast requests meanwhile, then reads the sleeper count
// again to show that the timings were taken under full load.
TEST(Concurrency, TwoHundredSleepingHandlersDoNotDelayANewRequest) {
  // Both ends of 200 connections and the threads serving them live in this process.
  if (!testsupport::RaiseOpenFileLimit(4096))
    GTEST_SKIP() << "needs 4096 open files, more than the hard limit here";
  web::Router router;
  router.Use(web::Recovery());
  router.Use(web::HeaderMiddleware());
  std::atomic<int> sleeping{0};
  router.GET("/sleep", [&](web::Context& c) {
    sleeping++;
    std::this_thread::sleep_for(2500ms);
    sleeping--;
    c.String(200, "slept");
  });
  router.GET("/fast", [](web::Context& c) { c.String(200, "fast"); });
  web::Server server(router);
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  const int kSleepers = 200;
  std::vector<std::unique_ptr<webtest::Client>> clients;
  for (int i = 0; i < kSleepers; ++i) {
    clients.push_back(std::make_unique<webtest::Client>(server.Port()));
    clients.back()->SendRaw("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The count falls again as handlers wake after 2500 ms, so it reaches 200 only if all the
  // requests overlap. The 5 s bound ends the wait when a server queues them instead.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (sleeping < kSleepers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(sleeping.load(), kSleepers);

  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = webtest::Get(server.Port(), "/fast");
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.body(), "fast");
    EXPECT_LT(ms, 50.0) << "new request took " << ms << " ms";
  }
  // Still 200 here means that no sleeper finished during the measurements: five requests under 50
  // ms each use less than 250 ms of the 2500 ms sleep.
  EXPECT_EQ(sleeping.load(), kSleepers);
  for (auto& c : clients) EXPECT_EQ(c->ReadReply().body(), "slept");
  server.Stop();
  // The clients still hold their ends open, so zero has to come from Stop and not from peers that
  // left.
  EXPECT_EQ(server.OpenConnections(), 0u);
}

TEST(Concurrency, StopEndsIdleKeepAliveConnections) {
  web::Router router;
  router.GET("/x", [](web::Context& c) { c.String(200, "x"); });
  web::Server server(router);
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  webtest::Client c(server.Port());
  EXPECT_EQ(c.Do("GET", "/x").body(), "x");
  auto t0 = std::chrono::steady_clock::now();
  // The client keeps its connection open after the reply, so Stop has to end an idle connection
  // itself instead of waiting for the peer.
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(Concurrency, ListenFailureIsReported) {
  web::Router router;
  web::Server a(router), b(router);
  ASSERT_TRUE(a.Start("127.0.0.1:0").ok());
  // Port 0 let the system choose a's port; asking for that same port while a listens must fail,
  // with a message that names the bind step.
  auto st = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("bind"), std::string::npos) << st.message();
  EXPECT_FALSE(b.Listen("nonsense").ok());
}

}  // namespace
