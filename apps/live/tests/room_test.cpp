// Rooms and devices in-process: each device is a handler thread fed through plain channels,
// exactly as the WebSocket binding feeds it.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "apps/live/client.h"
#include "apps/live/room.h"
#include "apps/live/tests/testlog.h"
#include "testsupport/testutil.h"
#include "utils/log.h"
#include "web/pool.h"

namespace live {
namespace {

using namespace std::chrono_literals;

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Runs a room call on a thread of the test's own and waits for its result: a test may hold
// up a room's worker, and with it the room's shard of the socket pool.
template <class T>
T Await(boost::asio::awaitable<T> a) {
  static boost::asio::io_context* ioc = [] {
    auto* c = new boost::asio::io_context;
    static auto guard = boost::asio::make_work_guard(*c);
    std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return boost::asio::co_spawn(boost::asio::make_strand(*ioc), std::move(a), boost::asio::use_future)
      .get();
}

using testsupport::Eventually;

ShowObject Obj(const std::string& id, std::vector<float> pr) {
  ShowObject o;
  o.ShowId = id;
  o.Pr = std::move(pr);
  return o;
}

// A device connected to a room through the handler.
class Device {
 public:
  Device(SyncManager& mgr, std::string app, std::string room, std::string name)
      : conn_(DeviceConn::Make()) {
    thread_ = std::thread([&mgr, app, room, name, c = conn_, this] {
      RunToEnd(c.executor, RegisterToRoomService(mgr, app, room, name, c));
      returned_ = true;
    });
  }
  ~Device() {
    Leave();
  }
  std::optional<std::string> Next(std::chrono::milliseconds wait = 3000ms) {
    auto m = conn_.out->RecvFor(wait);
    if (!m) return std::nullopt;
    return m->Str();
  }
  std::optional<int> CloseCode(std::chrono::milliseconds wait = 3000ms) {
    return conn_.disconnect->RecvFor(wait);
  }
  void Send(const std::string& text) { conn_.in->Send(text); }
  // The connection ends; the handler returns once the device has left.
  void Leave() {
    conn_.done->Close();
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeviceConn conn_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

std::string Upd(const std::string& id, float x) {
  return R"({"sync_msg":{"msg_entry":[{"op_type":1,"show_id":")" + id + R"(","pr":[)" +
         std::to_string(x) + "]}]}}";
}

// The sync_msg of a wire text, without its msg_id.
std::string Body(const std::string& wire) {
  static const std::regex re(R"(^\{(?:"msg_id":\d+,)?"sync_msg":(.*)\}$)");
  std::smatch m;
  if (!std::regex_match(wire, m, re)) return "bad: " + wire;
  return m[1];
}

SceneObjects Table(std::initializer_list<ShowObject> objs) {
  SceneObjects t;
  for (const auto& o : objs) t.emplace(o.ShowId, o);
  return t;
}

TEST(Room, RefusalsCloseWith1000) {
  auto cap = Capture();
  SyncManager mgr;
  struct Case {
    const char *app, *room, *client, *line;
  };
  const Case cases[] = {
      {"", "r", "c", "Bad Request: socket channel closed."},
      {"7", "", "c", "Bad Request: socket channel closed."},
      {"7", "r", "", "Bad Request: socket channel closed."},
      {"7", "r", "c", "Room not initialized: socket channel closed."},
      {" ", " ", " ", "Room not initialized: socket channel closed."},  // blank is not empty
  };
  for (const auto& c : cases) {
    cap->Clear();
    Device d(mgr, c.app, c.room, c.client);
    EXPECT_EQ(d.CloseCode(), 1000) << c.line;
    d.Join();
    EXPECT_EQ(cap->Count(c.line), 1) << c.line;
  }
  // The uninitialised room keeps no trace of the device and runs no workers.
  auto room = mgr.FindRoom("7::r");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->GetClientCnt(), 0);
  EXPECT_FALSE(room->WorkersStarted());
  EXPECT_TRUE(mgr.FindRoom(" :: "));
}

TEST(Room, FullSceneFirstThenIncrementalOrMerged) {
  SyncManager mgr;
  auto room = mgr.GetRoom("7::r");
  ASSERT_TRUE(room->GetScene().Init(Table({Obj("a", {1}), Obj("b", {2})})).ok());
  const int64_t v = room->GetScene().GetVersion();
  Device A(mgr, "7", "r", "A");
  Device B(mgr, "7", "r", "B");
  auto first = A.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(Body(*first), R"({"is_full":true,"version":)" + std::to_string(v) +
                              R"(,"msg_entry":[{"show_id":"a","pr":[1]},{"show_id":"b","pr":[2]}]})");
  ASSERT_TRUE(B.Next());
  // A changes a; B gets what it lacks: an incremental message, or the merged changes.
  A.Send(Upd("a", 5));
  auto inc = B.Next();
  ASSERT_TRUE(inc);
  EXPECT_EQ(Body(*inc), R"({"version":)" + std::to_string(v + 1) +
                            R"(,"msg_entry":[{"op_type":1,"show_id":"a","pr":[5]}]})");
  // Two quick changes reach B as one message covering both, or two messages.
  A.Send(Upd("a", 6));
  A.Send(Upd("b", 7));
  std::string seen;
  while (auto m = B.Next(600ms)) seen += Body(*m);
  EXPECT_NE(seen.find(R"("show_id":"a","pr":[6])"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("show_id":"b","pr":[7])"), std::string::npos) << seen;
  EXPECT_EQ(room->GetScene().GetVersion(), v + 3);
  // Every sent message carries a fresh msg_id.
  EXPECT_NE(first->substr(0, 30), inc->substr(0, 30));
}

TEST(Room, DuplicateNameRefusedFirstStays) {
  auto cap = Capture();
  SyncManager mgr;
  auto room = mgr.GetRoom("7::dup");
  ASSERT_TRUE(room->GetScene().Init({}).ok());
  Device A(mgr, "7", "dup", "A");
  ASSERT_TRUE(A.Next());
  Device A2(mgr, "7", "dup", "A");
  EXPECT_EQ(A2.CloseCode(), 1000);
  A2.Join();
  EXPECT_EQ(cap->Count("client 'A' already registered to room '7::dup'"), 1);
  EXPECT_EQ(room->GetClientCnt(), 1);
  A.Send(Upd("x", 1));
  EXPECT_TRUE(A.Next());  // still served
}

TEST(Room, DYXReadOnlyAndMuteDevices) {
  SyncManager mgr;
  auto room = mgr.GetRoom("7::d");
  ASSERT_TRUE(room->GetScene().Init(Table({Obj("a", {1})})).ok());
  const int64_t v = room->GetScene().GetVersion();
  Device ro(mgr, "7", "d", "cam_DYX");
  Device mute(mgr, "7", "d", "pen_dyx");
  Device mixed(mgr, "7", "d", "x_Dyx");  // another case: an ordinary device
  ASSERT_TRUE(ro.Next());
  ASSERT_TRUE(mixed.Next());
  ro.Send(Upd("a", 9));  // read and ignored
  EXPECT_FALSE(mixed.Next(400ms));
  EXPECT_EQ(room->GetScene().GetVersion(), v);
  mute.Send(Upd("a", 3));  // changes the scene
  auto m = ro.Next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find(R"("pr":[3])"), std::string::npos);
  ASSERT_TRUE(mixed.Next());
  EXPECT_EQ(room->GetScene().GetVersion(), v + 1);
  // The mute device got nothing at all, not even the first full scene.
  EXPECT_FALSE(mute.Next(300ms));
}

TEST(Room, BadAndUnknownMessages) {
  auto cap = Capture();
  SyncManager mgr;
  auto room = mgr.GetRoom("7::bad");
  ASSERT_TRUE(room->GetScene().Init(Table({Obj("a", {1})})).ok());
  const int64_t v = room->GetScene().GetVersion();
  Device A(mgr, "7", "bad", "A");
  ASSERT_TRUE(A.Next());
  A.Send("not json");
  A.Send(R"({"sync_msg":{}})");  // no entries: nothing changes
  A.Send(R"({"sync_msg":{"msg_entry":[{"op_type":2,"show_id":"a"},{"op_type":1,"show_id":"n","pr":[4]}]}})");
  auto m = A.Next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(Eventually([&] { return room->GetScene().GetVersion() == v + 1; }));
  EXPECT_EQ(cap->Count("Bad incoming message: {A not json}"), 1);
  EXPECT_EQ(cap->Count("unknown msg type 2"), 1);
  EXPECT_EQ(room->GetScene().ObjectsCopy().count("n"), 1u);
}

TEST(Room, LastLeaveResetsOnce) {
  auto cap = Capture();
  cap->Clear();
  SyncManager mgr;
  auto room = mgr.GetRoom("7::reset");
  ASSERT_TRUE(room->GetScene().Init({}).ok());
  {
    Device A(mgr, "7", "reset", "A");
    Device B(mgr, "7", "reset", "B");
    ASSERT_TRUE(A.Next());
    ASSERT_TRUE(B.Next());
    A.Leave();
    EXPECT_TRUE(A.Returned());
    EXPECT_EQ(cap->Count("room '7::reset' now cleared"), 0);
    B.Leave();
  }
  EXPECT_TRUE(Eventually([&] { return cap->Count("room '7::reset' has been reset.") == 1; }));
  auto lines = cap->Lines();
  auto cleared = std::find(lines.begin(), lines.end(), "room '7::reset' now cleared");
  auto reset = std::find(lines.begin(), lines.end(), "room '7::reset' has been reset.");
  EXPECT_LT(cleared, reset);
  EXPECT_EQ(cap->Count("room '7::reset' now cleared"), 1);
  EXPECT_EQ(cap->Count("client 'A' leaves room '7::reset'"), 1);
  auto fresh = mgr.GetRoom("7::reset");
  EXPECT_NE(fresh, room);
  EXPECT_TRUE(fresh->IsEmpty());
  EXPECT_TRUE(room->IsClosed());
  // The old room's late messages, kicks and leaves are no-ops.
  inRoomMsg late{"ghost", Upd("a", 1)};  // named: see Client::Run
  EXPECT_FALSE(Await(room->Post(std::move(late))));
  room->RemoveClient("ghost");
  Await(room->Leave("ghost"));
  EXPECT_TRUE(Eventually([&] { return mgr.GetRoom("7::reset") == fresh; }));
}

TEST(Room, InjectedWorkerFailuresAreRestarted) {
  auto cap = Capture();
  auto settings = std::make_shared<SyncSettings>();
  std::atomic<int> removerFaults{1}, processorFaults{1};
  settings->faultHook = [&](const char* w) {
    if (std::string(w) == "remover" && removerFaults-- > 0) throw std::runtime_error("injected");
    if (std::string(w) == "processor" && processorFaults-- > 0) throw std::runtime_error("injected");
  };
  SyncManager mgr(settings);
  auto room = mgr.GetRoom("7::f");
  ASSERT_TRUE(room->GetScene().Init({}).ok());
  const int64_t v = room->GetScene().GetVersion();
  Device A(mgr, "7", "f", "A");
  Device B(mgr, "7", "f", "B");
  ASSERT_TRUE(A.Next());
  ASSERT_TRUE(B.Next());
  A.Send(Upd("x", 1));  // the processor fails on it: dropped
  A.Send(Upd("y", 2));  // the restarted processor applies this one
  ASSERT_TRUE(B.Next());
  EXPECT_EQ(room->GetScene().GetVersion(), v + 1);
  EXPECT_EQ(room->GetScene().ObjectsCopy().count("y"), 1u);
  // The remover fails on A's leave; the leave completes all the same.
  std::thread t([&] { A.Leave(); });
  EXPECT_TRUE(Eventually([&] { return A.Returned(); }));
  t.join();
  EXPECT_FALSE(room->HasClient("A"));
  B.Leave();  // the restarted remover handles this one
  EXPECT_TRUE(Eventually([&] { return mgr.GetRoom("7::f") != room; }));
  EXPECT_GE(cap->Count("room '7::f' remover failed: injected; restarting it"), 1);
}

// The clear-room worker's old deadlock: devices of the old room leave while it is reset, and
// others join meanwhile. Every join must land in a live room or be refused with 1000, and
// nothing may hang.
TEST(Room, ResetRacesWithJoinsAndLeaves) {
  SyncManager mgr;
  std::atomic<int> landed{0}, refused{0};
  std::atomic<int64_t> progress{0};
  std::optional<testsupport::Watchdog> watchdog(std::in_place, progress, 5000ms);
  std::vector<std::thread> ts;
  for (int w = 0; w < 6; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        auto room = mgr.GetRoom("7::race");
        room->GetScene().Init({});  // a second Init is refused, which is fine
        Device d(mgr, "7", "race", "d" + std::to_string(w));
        auto first = d.Next(300ms);
        auto code = d.CloseCode(first ? 0ms : 300ms);
        if (first) {
          ++landed;
        } else if (code == 1000) {
          ++refused;
        }
        d.Leave();
        ++progress;
      }
    });
  }
  for (auto& t : ts) t.join();
  watchdog.reset();
  EXPECT_EQ(landed + refused, 360) << landed << " landed, " << refused << " refused";
  std::printf("race: %d landed, %d refused\n", landed.load(), refused.load());
  EXPECT_GT(landed, 0);
  // Every room left behind is live and holds nobody.
  auto room = mgr.GetRoom("7::race");
  EXPECT_FALSE(room->IsClosed());
  EXPECT_TRUE(Eventually([&] { return mgr.GetRoom("7::race")->GetClientCnt() == 0; }));
}

TEST(Room, ThreadCountFlatOverJoinLeaveCycles) {
  SyncManager mgr;
  auto cycle = [&] {
    auto room = mgr.GetRoom("7::cyc");
    ASSERT_TRUE(room->GetScene().Init({}).ok());
    {
      Device d(mgr, "7", "cyc", "A");
      ASSERT_TRUE(d.Next());
    }
    ASSERT_TRUE(Eventually([&] { return mgr.GetRoom("7::cyc") != room; }));
  };
  for (int i = 0; i < 20; ++i) cycle();
  const int base = ThreadCount();
  for (int i = 0; i < 1000; ++i) cycle();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= base + 3; })) << ThreadCount() << " vs " << base;
}

TEST(Room, QueriedKeysStartNoThreads) {
  SyncManager mgr;
  const int base = ThreadCount();
  for (int i = 0; i < 10000; ++i) {
    auto r = mgr.GetRoom(std::to_string(i) + "::r");
    EXPECT_TRUE(r->IsEmpty());
  }
  EXPECT_EQ(mgr.RoomCount(), 10000u);
  EXPECT_LE(ThreadCount(), base);
}

TEST(Room, QueueBackpressureAt200) {
  // A processor that is held up makes readers wait once 200 messages are queued.
  auto settings = std::make_shared<SyncSettings>();
  auto gate = std::make_shared<utils::Chan<utils::Unit>>(0);
  settings->faultHook = [gate](const char* w) {
    if (std::string(w) == "processor") gate->Recv();  // passes freely once closed
  };
  SyncManager mgr(settings);
  auto room = mgr.GetRoom("7::bp");
  ASSERT_TRUE(room->GetScene().Init({}).ok());
  room->AddClient(std::make_shared<Client>("X", room, DeviceConn::Make()));  // starts workers
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < 205; ++i) {
      inRoomMsg m{"X", Upd("a", float(i))};
      Await(room->Post(std::move(m)));
      ++posted;
    }
  });
  // One message is held by the processor, 200 wait in the queue.
  EXPECT_TRUE(Eventually([&] { return posted == 201; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(posted, 201);
  gate->Close();
  poster.join();
  EXPECT_TRUE(Eventually([&] { return room->GetScene().ObjectsCopy().size() == 1; }));
  room->RemoveClient("X");
}

TEST(Room, MessageOnTheRoomsShardIsAppliedAtOnceWhenNothingIsAhead) {
  SyncManager mgr;
  auto room = mgr.GetRoom("7::here");
  ASSERT_TRUE(room->GetScene().Init({}).ok());
  room->AddClient(std::make_shared<Client>("X", room, DeviceConn::Make()));  // starts workers
  const int64_t v0 = room->GetScene().GetVersion();
  // On the room's shard, with the processor idle: applied before TryPost returns.
  auto applied = boost::asio::post(web::SocketPoolFor("7::here"), boost::asio::use_future([&] {
                                     inRoomMsg m{"X", Upd("a", 1)};
                                     const bool taken = room->TryPost(m);
                                     return std::make_pair(taken, room->GetScene().GetVersion());
                                   }))
                     .get();
  EXPECT_TRUE(applied.first);
  EXPECT_EQ(applied.second, v0 + 1);
  // From another thread: queued for the processor, applied after it, in order.
  for (float v : {2.0f, 3.0f}) {
    inRoomMsg m{"X", Upd("a", v)};
    ASSERT_TRUE(room->TryPost(m));
  }
  EXPECT_TRUE(Eventually([&] { return room->GetScene().GetVersion() == v0 + 3; }));
  EXPECT_EQ(room->GetScene().ObjectsCopy().at("a").Pr.Items(), std::vector<float>{3.0f});
  room->RemoveClient("X");
}

TEST(Room, FramesFromTheSinkAndTheQueueKeepTheirOrder) {
  // Frames handed to the room straight from the socket (the connection's sink) and frames
  // that wait in the receive queue while the room's queue is full reach the processor in the
  // order the device sent them, also when the room makes room for one frame while the
  // device's reader is still waiting to hand over the frame it holds. The processor takes a
  // token per frame and notes the value the frame before it left.
  constexpr int kFrames = 300;
  auto settings = std::make_shared<SyncSettings>();
  auto tokens = std::make_shared<utils::Chan<utils::Unit>>(1000);
  std::atomic<Room*> roomPtr{nullptr};
  std::atomic<int> taken{0};
  std::vector<float> seen;  // written on the room's shard only
  settings->faultHook = [&, tokens](const char* w) {
    if (std::string(w) != "processor") return;
    ++taken;
    tokens->Recv();  // passes freely once closed
    auto objs = roomPtr.load()->GetScene().ObjectsCopy();
    auto it = objs.find("a");
    seen.push_back(it == objs.end() || it->second.Pr.Items().empty() ? 0.f : it->second.Pr.Items()[0]);
  };
  SyncManager mgr(settings);
  const std::string key = RoomKey("7", "order");
  auto room = mgr.GetRoom(key);
  roomPtr = room.get();
  ASSERT_TRUE(room->GetScene().Init({}).ok());

  // The device's shard must not be the room's, which the test holds up.
  auto shardOf = [](const boost::asio::any_io_executor& ex) {
    return &boost::asio::query(ex, boost::asio::execution::context);
  };
  DeviceConn conn = DeviceConn::Make();
  while (shardOf(conn.executor) == &static_cast<boost::asio::execution_context&>(web::SocketPoolFor(key)))
    conn = DeviceConn::Make();
  conn.sink = std::make_shared<web::FrameSink>();
  std::thread handler([&] { RunToEnd(conn.executor, RegisterToRoomService(mgr, "7", "order", "X", conn)); });
  ASSERT_TRUE(Eventually([&] { return room->HasClient("X"); }));

  // As the binding does it: a frame goes to the sink, on the connection's shard, while the
  // receive queue is empty; otherwise (or when the sink leaves it) it waits in the queue.
  // `first` runs on the shard just before.
  auto feed = [&](int k, std::function<void()> first = nullptr) {
    std::string frame = Upd("a", float(k));
    std::promise<bool> done;
    auto took = done.get_future();
    boost::asio::post(conn.executor, [&] {
      if (first) first();
      done.set_value(*conn.sink && conn.in->Size() == 0 && (*conn.sink)(frame));
    });
    if (took.get()) return true;
    conn.in->Send(frame);
    return false;
  };
  // Frame 1 is held by the processor, 2..201 fill the room's queue.
  EXPECT_TRUE(feed(1));
  ASSERT_TRUE(Eventually([&] { return taken == 1; }));
  for (int k = 2; k <= 201; ++k) EXPECT_TRUE(feed(k)) << k;
  // Frame 202 finds the room full: the reader takes it from the queue and waits with it.
  EXPECT_FALSE(feed(202));
  ASSERT_TRUE(Eventually([&] { return conn.in->Size() == 0; }));
  // The processor takes frame 2, which frees a place while the reader still waits to be
  // woken (it runs after this handler, on the same shard): frame 203 must not take it.
  EXPECT_FALSE(feed(203, [&] {
    tokens->Send(utils::Unit{});
    EXPECT_TRUE(Eventually([&] { return taken == 2; }));
  }));
  tokens->Close();
  ASSERT_TRUE(Eventually([&] { return taken == 203; }));  // the room has caught up
  int viaSink = 0;
  for (int k = 204; k <= kFrames; ++k) viaSink += feed(k);
  EXPECT_GT(viaSink, 0);  // the sink opens again once the reader has caught up
  EXPECT_TRUE(Eventually([&] {
    auto objs = room->GetScene().ObjectsCopy();
    auto it = objs.find("a");
    return it != objs.end() && it->second.Pr.Items() == std::vector<float>{float(kFrames)};
  }));
  ASSERT_EQ(seen.size(), size_t(kFrames));
  for (int k = 0; k < kFrames; ++k) ASSERT_EQ(seen[k], float(k)) << "frame " << k + 1;
  conn.done->Close();
  handler.join();
}

TEST(TimeSync, AnswersWithNanoseconds) {
  auto conn = DeviceConn::Make();
  std::thread t([conn] { RunToEnd(conn.executor, TimeSyncService(nullptr, conn)); });
  conn.in->Send("abc");
  auto r = conn.out->RecvFor(3s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::regex_match(r->Str(), std::regex(R"(abc:\d{19})"))) << r->Str();
  conn.done->Close();
  t.join();
}

}  // namespace
}  // namespace live
