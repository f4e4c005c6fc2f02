#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "testsupport/testutil.h"
#include "utils/chan_async.h"
#include "web/server.h"
#include "web/websocket.h"
#include "web/tests/testclient.h"

namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using webtest::net::ip::tcp;

struct Seen {
  std::mutex m;
  std::vector<std::string> errors;
  std::vector<std::string> logs;
  std::vector<std::string> frames;  // as the sink route took them
  std::atomic<int> ended{0};
  std::atomic<int64_t> endedAtMs{0};
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.pingPeriod = 100ms;
    opts.pongWait = 350ms;
    opts.writeWait = 1000ms;
    opts.logger = [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(seen.m);
      seen.logs.push_back(l);
    };
    router.GET("/ws/:name", web::WebSocketHandler(opts, [this](web::Socket& s) { Serve(s); }));
    router.GET("/sink", web::AsyncWebSocketHandler(opts, [this](web::Socket& s) { return ServeSink(s); }));
    router.GET("/flood", web::WebSocketHandler(opts, [this](web::Socket& s) { Flood(s); }));
    ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
    port = server.Port();
  }
  void TearDown() override { server.Stop(); }

  // Echoes frames; "bye:<code>" closes with that code.
  void Serve(web::Socket& s) {
    std::string name = s.params["name"];
    for (;;) {
      bool stop = false;
      utils::Select(
          utils::OnRecv(s.in,
                        [&](std::optional<std::string> m) {
                          if (!m) return;
                          if (m->rfind("bye:", 0) == 0) {
                            s.disconnect->Send(std::stoi(m->substr(4)));
                            return;
                          }
                          s.out->Send(name + ":" + *m);
                        }),
          utils::OnRecv(s.done,
                        [&](std::optional<utils::Unit>) {
                          // The failure that ended the connection, when the end came first.
                          if (auto e = s.err->TryRecv()) {
                            std::lock_guard<std::mutex> lk(seen.m);
                            seen.errors.push_back(e->message());
                          }
                          stop = true;
                        }),
          utils::OnRecv(s.err, [&](std::optional<utils::Status> e) {
            if (e) {
              std::lock_guard<std::mutex> lk(seen.m);
              seen.errors.push_back(e->message());
            }
            stop = true;
          }));
      if (stop) break;
    }
    seen.endedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    seen.ended++;
  }

  // Sends large frames, reading nothing, until the connection ends; records why it ended.
  void Flood(web::Socket& s) {
    const std::string big(60000, 'f');
    while (s.out->Send(big)) {
    }
    if (auto e = s.err->TryRecv()) {
      std::lock_guard<std::mutex> lk(seen.m);
      seen.errors.push_back(e->message());
    }
    seen.endedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    seen.ended++;
  }

  // Takes every frame but "2" through the sink; reads the receive queue only once it holds
  // four frames (or after 3 s), so that the frames after "2" find it holding "2".
  boost::asio::awaitable<void> ServeSink(web::Socket& s) {
    *s.sink = [this](std::string& f) {
      if (f == "2") return false;
      Record("sink:" + std::exchange(f, std::string()));
      return true;
    };
    boost::asio::steady_timer pause(s.executor);
    for (int i = 0; i < 300 && s.in->Size() < 4; ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    while (auto f = co_await utils::AsyncRecv(*s.in)) Record("queue:" + *f);
    *s.sink = nullptr;
    seen.ended++;
  }
  void Record(std::string what) {
    std::lock_guard<std::mutex> lk(seen.m);
    seen.frames.push_back(std::move(what));
  }
  size_t FramesSeen() {
    std::lock_guard<std::mutex> lk(seen.m);
    return seen.frames.size();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> Dial(const std::string& path) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(webtest::net::ip::make_address("127.0.0.1"), port));
    ws->handshake("127.0.0.1", path);
    return ws;
  }
  bool WaitEnded(int n, std::chrono::milliseconds max) {
    auto until = std::chrono::steady_clock::now() + max;
    while (seen.ended < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return seen.ended >= n;
  }
  std::string AllErrors() {
    std::lock_guard<std::mutex> lk(seen.m);
    std::string out;
    for (auto& e : seen.errors) out += e + ";";
    return out;
  }

  Seen seen;
  web::SocketOptions opts;
  web::Router router;
  web::Server server{router};
  uint16_t port = 0;
  webtest::net::io_context ioc;
};

TEST_F(WebSocketTest, EchoWithParamsAndCloseCode) {
  auto ws = Dial("/ws/dev1");
  ws->text(true);
  ws->write(webtest::net::buffer(std::string("hello")));
  boost::beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "dev1:hello");
  EXPECT_TRUE(ws->got_text());

  ws->write(webtest::net::buffer(std::string("bye:4001")));
  boost::system::error_code ec;
  b.clear();
  ws->read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, 4001);
  ASSERT_TRUE(WaitEnded(1, 2s));
  EXPECT_EQ(AllErrors(), "");  // a close we asked for is no error

  std::lock_guard<std::mutex> lk(seen.m);
  ASSERT_FALSE(seen.logs.empty());
  for (auto& l : seen.logs) EXPECT_EQ(l.rfind("[sockets] ", 0), 0u) << l;
}

TEST_F(WebSocketTest, ReadLimitWholeOrFragmented) {
  {
    // Exactly the limit passes.
    auto ws = Dial("/ws/a");
    ws->write(webtest::net::buffer(std::string(65536 - 2, 'x')));
    boost::beast::flat_buffer b;
    ws->read(b);
    EXPECT_EQ(b.size(), 65536u);
    ws->close(websocket::close_code::normal);
  }
  ASSERT_TRUE(WaitEnded(1, 2s));
  struct Case {
    const char* name;
    bool fragmented;
  } cases[] = {{"whole", false}, {"fragmented", true}};
  int n = 1;
  for (const auto& tc : cases) {
    auto ws = Dial("/ws/b");
    ws->auto_fragment(false);
    std::string chunk(20000, 'y');
    boost::system::error_code ec;
    if (tc.fragmented) {
      for (int i = 0; i < 3 && !ec; ++i) ws->write_some(false, webtest::net::buffer(chunk), ec);
      if (!ec) ws->write_some(true, webtest::net::buffer(chunk), ec);  // 80000 bytes in all
    } else {
      ws->write(webtest::net::buffer(std::string(65537, 'z')), ec);
    }
    // The server may close before the client has written it all: then the write fails.
    std::string writeErr = ec ? ec.message() : "";
    boost::beast::flat_buffer b;
    ws->read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed) << tc.name << ": " << ec.message() << " write: " << writeErr;
    EXPECT_EQ(ws->reason().code, 1009) << tc.name;
    ASSERT_TRUE(WaitEnded(++n, 2s)) << tc.name;
  }
  EXPECT_NE(AllErrors().find("read limit exceeded"), std::string::npos) << AllErrors();
}

TEST_F(WebSocketTest, PingsKeepAReadingPeerAndDropASilentOne) {
  // A peer that reads answers every ping, so it outlives the pong wait several times.
  auto live = Dial("/ws/live");
  std::atomic<int> pings{0};
  live->control_callback([&](websocket::frame_type k, boost::beast::string_view) {
    if (k == websocket::frame_type::ping) pings++;
  });
  std::thread reader([&] {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    live->read(b, ec);  // returns when the test closes below
  });
  // A peer that never reads never answers a ping: dropped after the pong wait.
  auto start = std::chrono::steady_clock::now();
  auto silent = Dial("/ws/silent");
  ASSERT_TRUE(WaitEnded(1, 3s));
  auto took = std::chrono::milliseconds(seen.endedAtMs.load()) -
              std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch());
  EXPECT_GE(took.count(), 300);
  EXPECT_LT(took.count(), 1500);
  EXPECT_NE(AllErrors().find("read deadline"), std::string::npos) << AllErrors();
  std::this_thread::sleep_for(700ms);  // two more pong waits
  EXPECT_EQ(seen.ended.load(), 1);     // the reading peer is still connected
  EXPECT_GE(pings.load(), 5);
  boost::system::error_code ec;
  live->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  reader.join();
  ASSERT_TRUE(WaitEnded(2, 2s));
}

TEST_F(WebSocketTest, StalledWriteEndsAtTheWriteDeadline) {
  // A peer that reads nothing: once the connection's buffers are full the write in progress
  // stalls, and the connection ends the write wait (1 s) later. The peer's frames fill the
  // receive queue the handler never reads, so reading pauses and the read deadline with it.
  auto start = std::chrono::steady_clock::now();
  auto ws = Dial("/flood");
  ws->text(true);
  for (int i = 0; i < 12; ++i) ws->write(webtest::net::buffer(std::string("x")));
  ASSERT_TRUE(WaitEnded(1, 10s));
  auto took = std::chrono::milliseconds(seen.endedAtMs.load()) -
              std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch());
  EXPECT_NE(AllErrors().find("write deadline exceeded"), std::string::npos) << AllErrors();
  EXPECT_GE(took.count(), 1000);
  EXPECT_LT(took.count(), 5000);
}

TEST_F(WebSocketTest, SinkTakesFramesOnlyWhileTheQueueIsEmpty) {
  // The sink sees frames first; one it leaves goes to the receive queue, and so does every
  // frame after it until the handler has read the queue empty: no frame overtakes another.
  auto ws = Dial("/sink");
  ws->text(true);
  // The handler installs its sink once it runs on the connection's shard; a frame sent the
  // instant the handshake is back may be read before that, and then rightly goes to the queue.
  std::this_thread::sleep_for(100ms);
  for (const char* f : {"1", "2", "3", "4", "5"}) ws->write(webtest::net::buffer(std::string(f)));
  ASSERT_TRUE(testsupport::Eventually([&] { return FramesSeen() == 5; }));
  ws->write(webtest::net::buffer(std::string("6")));
  ASSERT_TRUE(testsupport::Eventually([&] { return FramesSeen() == 6; }));
  {
    std::lock_guard<std::mutex> lk(seen.m);
    EXPECT_EQ(seen.frames, (std::vector<std::string>{"sink:1", "queue:2", "queue:3", "queue:4",
                                                     "queue:5", "sink:6"}));
  }
  ws->close(websocket::close_code::normal);
  ASSERT_TRUE(WaitEnded(1, 2s));  // the connection logs no more once its handler is over
}

// A client frame as the wire carries it: masked, with the shortest length form.
std::string ClientFrame(uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

TEST_F(WebSocketTest, FramesManyAtOnceSplitOrFragmentedArriveWholeAndInOrder) {
  auto ws = Dial("/ws/raw");
  auto& sock = ws->next_layer();
  std::atomic<int> pongs{0};
  std::string pongPayload;
  ws->control_callback([&](websocket::frame_type k, boost::beast::string_view p) {
    if (k == websocket::frame_type::pong) {
      pongPayload = std::string(p);
      pongs++;
    }
  });
  auto next = [&] {
    boost::beast::flat_buffer b;
    ws->read(b);
    return boost::beast::buffers_to_string(b.data());
  };
  // Three frames in one segment.
  webtest::net::write(sock, webtest::net::buffer(ClientFrame(0x81, "a") + ClientFrame(0x81, "bb") +
                                                 ClientFrame(0x81, std::string(300, 'c'))));
  EXPECT_EQ(next(), "raw:a");
  EXPECT_EQ(next(), "raw:bb");
  EXPECT_EQ(next(), "raw:" + std::string(300, 'c'));
  // One frame in pieces: inside the header, inside the payload.
  const std::string split = ClientFrame(0x81, std::string(200, 'd'));
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 5}, {5, 60}, {60, split.size()}}) {
    webtest::net::write(sock, webtest::net::buffer(split.substr(from, to - from)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next(), "raw:" + std::string(200, 'd'));
  // A message in fragments with a ping between them: the ping is answered with its payload,
  // the message arrives joined.
  webtest::net::write(sock, webtest::net::buffer(ClientFrame(0x01, "he") + ClientFrame(0x89, "p1") +
                                                 ClientFrame(0x00, "ll") + ClientFrame(0x80, "o")));
  EXPECT_EQ(next(), "raw:hello");
  EXPECT_EQ(pongs.load(), 1);
  EXPECT_EQ(pongPayload, "p1");
  // The peer's close is answered with its code.
  ws->close(websocket::close_reason(4002));
  EXPECT_EQ(ws->reason().code, 4002);
  ASSERT_TRUE(WaitEnded(1, 2s));
  EXPECT_EQ(AllErrors(), "");
  std::lock_guard<std::mutex> lk(seen.m);
  bool logged = false;
  for (auto& l : seen.logs) logged = logged || l.find("closed by peer (4002 )") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(WebSocketTest, ProtocolBreachesGetTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    const char* error;
  } cases[] = {
      {"unmasked", std::string("\x81\x01x", 3), 1002, "unmasked"},
      {"reserved bit", ClientFrame(0xC1, "x"), 1002, "reserved"},
      {"reserved opcode", ClientFrame(0x83, "x"), 1002, "opcode"},
      {"continuation first", ClientFrame(0x80, "x"), 1002, "continuation"},
      {"long ping", ClientFrame(0x89, std::string(126, 'p')), 1002, "control"},
      {"bad utf-8", ClientFrame(0x81, "\xff\xfe"), 1007, "payload"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    auto ws = Dial("/ws/bad");
    webtest::net::write(ws->next_layer(), webtest::net::buffer(tc.bytes));
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws->read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed) << tc.name << ": " << ec.message();
    EXPECT_EQ(ws->reason().code, tc.code) << tc.name;
    ASSERT_TRUE(WaitEnded(++n, 2s)) << tc.name;
    std::lock_guard<std::mutex> lk(seen.m);
    ASSERT_EQ(seen.errors.size(), size_t(n)) << tc.name;
    EXPECT_NE(seen.errors.back().find(tc.error), std::string::npos) << tc.name << ": " << seen.errors.back();
  }
}

TEST_F(WebSocketTest, PlainRequestIsRefused) {
  auto r = webtest::Get(port, "/ws/x");
  EXPECT_EQ(r.status, 400);
}

}  // namespace
