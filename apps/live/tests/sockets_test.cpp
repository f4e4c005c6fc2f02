// Devices over real WebSockets: the sync group's two routes on a loopback server.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "apps/live/sockets.h"
#include "apps/live/tests/testlog.h"
#include "web/server.h"
#include "testsupport/testutil.h"

namespace live {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using testsupport::Eventually;

// One device: a WebSocket client with reads that give up after a while.
class Dev {
 public:
  // Throws if the connection or the handshake fails. A refusal by the room comes later, as a close
  // that Next or CloseCode reads.
  Dev(uint16_t port, const std::string& path) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", path);
    ws_.text(true);
  }
  void Send(const std::string& text) { ws_.write(net::buffer(text)); }
  // The next text frame; nullopt on a time-out or when the server closed (see Closed()).
  std::optional<std::string> Next(std::chrono::milliseconds wait = 3000ms) {
    if (closed_) return std::nullopt;
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool finished = false;
    ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
      ec = e;
      finished = true;
    });
    // An io_context that ran out of work stays stopped; without restart the next run_for would
    // return at once.
    ioc_.restart();
    ioc_.run_for(wait);
    if (!finished) {
      // Time-out: the pending read still refers to buf, ec and finished, so it is cancelled and
      // run to its end before these locals go away.
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
      // A WebSocket stream cannot go on after a cancelled read; CloseCode stops reading on this
      // flag and Leave skips the close handshake.
      broken_ = true;
      return std::nullopt;
    }
    if (ec) {
      closed_ = true;
      // The server's own code, such as 1000, after a proper close; -1 when the connection broke
      // off without one.
      closeCode_ = ec == websocket::error::closed ? int(ws_.reason().code) : -1;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  // The close code the server sent (reads until the close arrives).
  int CloseCode(std::chrono::milliseconds wait = 3000ms) {
    while (!closed_ && !broken_) Next(wait);
    // Still 0 if a read timed out before a close came. Text frames met on the way are dropped.
    return closeCode_;
  }
  // Errors are ignored because the server may have closed first. A second call does no harm, as
  // closed_ then skips the close handshake.
  void Leave() {
    boost::system::error_code ec;
    if (!closed_ && !broken_) ws_.close(websocket::close_code::normal, ec);
    ws_.next_layer().close(ec);
    closed_ = true;
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  bool closed_ = false, broken_ = false;
  int closeCode_ = 0;
};

// Linux lists one entry per thread in /proc/self/task; names starting with a dot are the
// directory's own. Gives 0 if it cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The id goes in unescaped, so it must be free of quotes and backslashes.
std::string Upd(const std::string& id, int x) {
  return R"({"sync_msg":{"msg_entry":[{"op_type":1,"show_id":")" + id + R"(","pr":[)" +
         std::to_string(x) + "]}]}}";
}

class SyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web::SocketOptions opts;
    opts.skipLogging = true;
    MountSyncSockets(router.Group("/sync"), opts, &mgr);
    // Port 0 lets the system choose a free port; the routes are mounted before the server starts.
    ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
    port = server.Port();
  }
  void TearDown() override { server.Stop(); }
  // Expects a scene not yet initialised. Keeping the returned pointer lets a test see a reset:
  // GetRoom then gives another room for the same key.
  std::shared_ptr<Room> InitRoom(const std::string& key, SceneObjects objs = {}) {
    auto r = mgr.GetRoom(key);
    EXPECT_TRUE(r->GetScene().Init(std::move(objs)).ok());
    return r;
  }

  // Shared with the manager, so a test can still set a hook after the manager was made.
  std::shared_ptr<SyncSettings> settings = std::make_shared<SyncSettings>();
  SyncManager mgr{settings};
  web::Router router;
  web::Server server{router};
  uint16_t port = 0;
};

TEST_F(SyncSocketTest, RefusedWith1000) {
  auto cap = Capture();
  {
    Dev d(port, "/sync/register/7/none/A");
    EXPECT_EQ(d.CloseCode(), 1000);
  }
  EXPECT_TRUE(Eventually([&] { return cap->Count("Room not initialized: socket channel closed.") >= 1; }));
  EXPECT_EQ(mgr.GetRoom("7::none")->GetClientCnt(), 0);
  InitRoom("7::dup");
  Dev a(port, "/sync/register/7/dup/A");
  // The full scene shows that the first A is registered; without this wait either connection could
  // be the one refused.
  ASSERT_TRUE(a.Next());
  Dev a2(port, "/sync/register/7/dup/A");
  EXPECT_EQ(a2.CloseCode(), 1000);
  EXPECT_EQ(mgr.GetRoom("7::dup")->GetClientCnt(), 1);
  a.Send(Upd("x", 1));
  EXPECT_TRUE(a.Next());  // the first device is still served
}

TEST_F(SyncSocketTest, FullSceneFirstThenUpdates) {
  ShowObject o;
  o.ShowId = "a<b";
  o.Pr = std::vector<float>{1e-7f};
  SceneObjects objs;
  objs.emplace(o.ShowId, o);
  auto room = InitRoom("7::r", objs);
  const int64_t v = room->GetScene().GetVersion();
  Dev a(port, "/sync/register/7/r/A");
  Dev b(port, "/sync/register/7/r/B");
  auto full = a.Next();
  ASSERT_TRUE(full);
  EXPECT_TRUE(std::regex_match(*full, std::regex(R"(\{"msg_id":\d+,"sync_msg":\{"is_full":true,"version":)" +
                                                 std::to_string(v) +
                                                 R"(,"msg_entry":\[\{"show_id":"a\\u003cb","pr":\[1e-7\]\}\]\}\})")))
      << *full;
  // Takes the full scene off B's stream before the change is sent, so that B's next frame is the
  // increment.
  ASSERT_TRUE(b.Next());
  a.Send(Upd("n", 5));
  auto inc = b.Next();
  ASSERT_TRUE(inc);
  EXPECT_NE(inc->find(R"("sync_msg":{"version":)" + std::to_string(v + 1) +
                      R"(,"msg_entry":[{"op_type":1,"show_id":"n","pr":[5]}]})"),
            std::string::npos)
      << *inc;
  // The sender is sent its own change too.
  auto own = a.Next();
  ASSERT_TRUE(own);
  EXPECT_NE(own->find(R"("show_id":"n")"), std::string::npos);
}

TEST_F(SyncSocketTest, DYXAndMuteDevices) {
  auto room = InitRoom("7::d");
  const int64_t v = room->GetScene().GetVersion();
  Dev ro(port, "/sync/register/7/d/cam_DYX");
  Dev mute(port, "/sync/register/7/d/pen_dyx");
  ASSERT_TRUE(ro.Next());
  // The muted device gets no frame that would show its join, so the client count is polled
  // instead.
  ASSERT_TRUE(Eventually([&] { return room->GetClientCnt() == 2; }));
  ro.Send(Upd("a", 1));
  // An ignored message gives no sign to wait for, so the test allows 300 ms and then checks that
  // the version is unchanged.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(room->GetScene().GetVersion(), v);
  mute.Send(Upd("a", 2));
  auto m = ro.Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("pr":[2])"), std::string::npos);
  EXPECT_FALSE(mute.Next(400ms));  // nothing at all, not even the full scene
}

TEST_F(SyncSocketTest, LastLeaveResetsTheRoomOnce) {
  auto cap = Capture();
  // The sink outlives the single test, and the counts below must be exactly 1.
  cap->Clear();
  auto room = InitRoom("7::z");
  {
    Dev a(port, "/sync/register/7/z/A");
    Dev b(port, "/sync/register/7/z/B");
    ASSERT_TRUE(a.Next());
    ASSERT_TRUE(b.Next());
    a.Leave();
    // Makes sure B is the last to leave, with A's departure already handled.
    ASSERT_TRUE(Eventually([&] { return room->GetClientCnt() == 1; }));
    b.Leave();
  }
  ASSERT_TRUE(Eventually([&] { return cap->Count("room '7::z' has been reset.") == 1; }));
  auto lines = cap->Lines();
  auto cleared = std::find(lines.begin(), lines.end(), "room '7::z' now cleared");
  auto reset = std::find(lines.begin(), lines.end(), "room '7::z' has been reset.");
  ASSERT_NE(cleared, lines.end());
  EXPECT_LT(cleared, reset);
  EXPECT_EQ(cap->Count("room '7::z' now cleared"), 1);
  EXPECT_TRUE(mgr.GetRoom("7::z")->IsEmpty());
  // The reset room must be initialised again before anyone can join.
  Dev c(port, "/sync/register/7/z/C");
  EXPECT_EQ(c.CloseCode(), 1000);
}

TEST_F(SyncSocketTest, OversizedMessageClosesTheConnection) {
  auto room = InitRoom("7::big");
  Dev a(port, "/sync/register/7/big/A");
  ASSERT_TRUE(a.Next());
  ASSERT_TRUE(Eventually([&] { return room->GetClientCnt() == 1; }));
  a.Send(std::string(65537, 'x'));
  // Either a close code or -1 will do; 0 would mean that the wait ran out with the connection
  // open.
  EXPECT_NE(a.CloseCode(), 0);  // closed by the server
  EXPECT_TRUE(Eventually([&] { return mgr.GetRoom("7::big") != room; }));  // the device left
}

TEST_F(SyncSocketTest, TimeAnswersWithNanoseconds) {
  Dev t(port, "/sync/time");
  t.Send("abc");
  auto r = t.Next();
  ASSERT_TRUE(r);
  // Nanoseconds since 1970 have 19 digits at present, as in 1700000000000000000.
  EXPECT_TRUE(std::regex_match(*r, std::regex(R"(abc:\d{19})"))) << *r;
  t.Send("");
  r = t.Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::regex_match(*r, std::regex(R"(:\d{19})"))) << *r;
}

// Devices of the old room leave while it is reset and others join meanwhile: every join lands
// in a live room or is refused with 1000, and nothing hangs.
TEST_F(SyncSocketTest, ResetRaceUnderWatchdog) {
  std::atomic<int64_t> progress{0};
  std::atomic<int> landed{0}, refused{0}, other{0};
  // In an optional so that it can be ended once the threads have joined, when progress no longer
  // moves.
  std::optional<testsupport::Watchdog> watchdog(std::in_place, progress, 10000ms);
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // The result is ignored: another thread may have initialised the room already. The room
        // may also be reset before the device joins, which is a legitimate 1000.
        mgr.GetRoom("7::race")->GetScene().Init({});
        Dev d(port, "/sync/register/7/race/d" + std::to_string(w));
        if (d.Next(2000ms)) {
          ++landed;
        } else if (d.CloseCode() == 1000) {
          ++refused;
        } else {
          // Neither a scene nor code 1000: a read that timed out or a connection that broke.
          ++other;
        }
        d.Leave();
        ++progress;
      }
    });
  }
  for (auto& t : ts) t.join();
  watchdog.reset();
  EXPECT_EQ(landed + refused, 160) << other << " neither landed nor refused";
  std::printf("race: %d landed, %d refused\n", landed.load(), refused.load());
  EXPECT_GT(landed, 0);
  EXPECT_TRUE(Eventually([&] { return mgr.GetRoom("7::race")->GetClientCnt() == 0; }));
}

TEST_F(SyncSocketTest, LeaveCompletesAfterWorkerFailure) {
  auto cap = Capture();
  std::atomic<int> faults{1};
  settings->faultHook = [&](const char* w) {
    // Only a call for the remover counts down, so the first one throws and later ones pass.
    if (std::string(w) == "remover" && faults-- > 0) throw std::runtime_error("injected");
  };
  auto room = InitRoom("7::f");
  {
    Dev a(port, "/sync/register/7/f/A");
    ASSERT_TRUE(a.Next());
    a.Leave();
  }
  // The remover failed on A's leave; the device left all the same and the room was reset.
  EXPECT_TRUE(Eventually([&] { return mgr.GetRoom("7::f") != room; }));
  EXPECT_EQ(room->GetClientCnt(), 0);
  EXPECT_EQ(cap->Count("room '7::f' remover failed: injected; restarting it"), 1);
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
}

TEST_F(SyncSocketTest, ThreadsFlatOverJoinLeaveCyclesAndQueries) {
  auto cycle = [&] {
    auto room = InitRoom("7::cyc");
    {
      Dev a(port, "/sync/register/7/cyc/A");
      ASSERT_TRUE(a.Next());
      a.Leave();
    }
    // Waits for the reset, as the next cycle's InitRoom needs an uninitialised scene.
    ASSERT_TRUE(Eventually([&] { return mgr.GetRoom("7::cyc") != room; }));
  };
  // Lets threads that are started on demand come up before the baseline is counted.
  for (int i = 0; i < 20; ++i) cycle();
  ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }));
  const int base = ThreadCount();
  for (int i = 0; i < 1000; ++i) cycle();
  // A single thread leaked per cycle would add 1000, far beyond the slack of 3.
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0 && ThreadCount() <= base + 3; }))
      << ThreadCount() << " threads, " << base << " before";
  // Rooms that are only looked up start no workers.
  const int before = ThreadCount();
  for (int i = 0; i < 10000; ++i) mgr.GetRoom("q" + std::to_string(i) + "::r");
  EXPECT_LE(ThreadCount(), before);
}

}  // namespace
}  // namespace live
