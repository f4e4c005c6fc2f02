#include "apps/live/client.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/live/syncmsg/syncmsg.h"
#include "utils/chan_async.h"
#include "utils/log.h"
#include "web/pool.h"

namespace live {

namespace net = boost::asio;
using net::use_awaitable;

namespace {
constexpr auto kWatcherPause = std::chrono::milliseconds(200);

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What a connection brings next: a frame, its end, or an error. A closed receive queue
// counts as the end; an end with an error waiting is that error.
enum ConnEventKind { kFrame, kDone, kErr };
struct ConnEvent {
  ConnEventKind what = kDone;
  std::string frame;
  utils::Status err;
};

// `sinkOpen`, when given, is closed the moment a frame leaves the queue (on the executor, as
// the frame sink runs): a frame held here must not be overtaken by one taken by the sink.
net::awaitable<ConnEvent> NextEvent(const DeviceConn& conn, bool* sinkOpen = nullptr) {
  ConnEvent ev;
  if (auto f = conn.in->TryRecv()) {
    if (sinkOpen) *sinkOpen = false;
    ev.what = kFrame;
    ev.frame = std::move(*f);
    co_return ev;
  }
  co_await utils::AsyncSelect(use_awaitable,
                              utils::OnRecv(*conn.in,
                                            [&](std::optional<std::string> f) {
                                              if (f) {
                                                if (sinkOpen) *sinkOpen = false;
                                                ev.what = kFrame;
                                                ev.frame = std::move(*f);
                                              }
                                            }),
                              utils::OnRecv(*conn.done, [&](std::optional<utils::Unit>) { ev.what = kDone; }),
                              utils::OnRecv(*conn.err, [&](std::optional<utils::Status> e) {
                                if (e) {
                                  ev.what = kErr;
                                  ev.err = std::move(*e);
                                }
                              }));
  if (ev.what == kDone) {
    if (auto e = conn.err->TryRecv()) {
      ev.what = kErr;
      ev.err = std::move(*e);
    }
  }
  co_return ev;
}

// Hands the close code to the binding, which takes it unless the connection has ended.
net::awaitable<void> Disconnect(const DeviceConn& conn, int code) {
  if (!conn.disconnect || conn.disconnect->TrySend(code)) co_return;
  if (conn.done) {
    co_await utils::AsyncSelect(use_awaitable, utils::OnSend(*conn.disconnect, code, [](bool) {}),
                                utils::OnRecv(*conn.done, [](std::optional<utils::Unit>) {}));
  } else {
    co_await utils::AsyncSelect(use_awaitable, utils::OnSend(*conn.disconnect, code, [](bool) {}));
  }
}

// A worker coroutine of a device: its failure is logged and ends it, as the Part of each
// worker says; `ended` is closed in every case.
void Spawn(const net::any_io_executor& ex, std::shared_ptr<Client> keep, const char* what,
           utils::Chan<utils::Unit>& ended, net::awaitable<void> (Client::*loop)()) {
  net::co_spawn(
      ex,
      [keep = std::move(keep), what, &ended, loop]() -> net::awaitable<void> {
        try {
          co_await ((*keep).*loop)();
        } catch (const std::exception& e) {
          utils::LogError("client '{}' {} failed: {}", keep->Name, what, e.what());
        }
        ended.Close();
      },
      net::detached);
}
}  // namespace

DeviceConn DeviceConn::Make(size_t queue) {
  DeviceConn c;
  c.in = std::make_shared<utils::Chan<std::string>>(queue);
  c.out = std::make_shared<utils::Chan<web::OutText>>(queue);
  c.done = std::make_shared<utils::Chan<utils::Unit>>(0);
  c.err = std::make_shared<utils::Chan<utils::Status>>(1);
  c.disconnect = std::make_shared<utils::Chan<int>>(1);
  c.executor = web::SocketPool().get_executor();
  return c;
}

Client::Client(std::string name, std::shared_ptr<Room> r, DeviceConn c)
    : Name(std::move(name)),
      room(std::move(r)),
      conn(std::move(c)),
      pause_(conn.executor),
      isDYX(Name.size() >= 4 && EndsWith(Name, "_DYX")),
      isMute(EndsWith(Name, "_dyx")) {}

Client::~Client() = default;

void Client::start() {
  Spawn(conn.executor, shared_from_this(), "watcher", watcherEnded, &Client::watcherLoop);
  Spawn(conn.executor, shared_from_this(), "sender", senderEnded, &Client::senderLoop);
  Kick();  // the first kick brings the full scene
}

void Client::Kick() {
  kickPending_ = true;
  watcher.TrySend(utils::Unit{});
}

int64_t Client::Version() const {
  std::shared_lock l(verLock);
  return version;
}

net::awaitable<void> Client::watcherLoop() {
  Scene& scene = room->GetScene();
  for (;;) {
    if (!watcher.TryRecv()) {
      bool kicked = false;
      co_await utils::AsyncSelect(use_awaitable,
                                  utils::OnRecv(watcher, [&](std::optional<utils::Unit> k) { kicked = k.has_value(); }),
                                  utils::OnRecv(stopWatcher, [](std::optional<utils::Unit>) {}));
      if (!kicked) co_return;
    }
    if (stopping_) co_return;
    // From here on the notifier may kick again: what changes after this reaches the device.
    room->KickTaken(*this);
    int64_t v;
    {
      std::shared_lock l(verLock);
      v = version;
    }
    if (!scene.IsVersionNewest(v)) {
      OutMsg m = scene.GetOutMsg(v);
      {
        std::unique_lock l(verLock);
        version = m.version;
      }
      if (!queue.TryOffer(m)) {
        bool stopped = false;
        co_await utils::AsyncSelect(
            use_awaitable, utils::OnSend(queue, std::move(m), [&](bool sent) { stopped = !sent; }),
            utils::OnRecv(stopWatcher, [&](std::optional<utils::Unit>) { stopped = true; }));
        if (stopped) co_return;
      }
    }
    if (stopping_) co_return;
    // The pause merges the changes made meanwhile into the next message.
    boost::system::error_code ec;
    pause_.expires_after(kWatcherPause);
    co_await pause_.async_wait(net::redirect_error(use_awaitable, ec));
    if (stopping_) co_return;
  }
}

net::awaitable<void> Client::senderLoop() {
  for (;;) {
    std::optional<OutMsg> m = co_await utils::AsyncRecv(queue);
    if (!m) co_return;
    if (isMute) continue;
    const int64_t id = syncmsg::NewMsgId();
    if (utils::CurrentLogger().should_log(spdlog::level::debug)) {
      utils::LogDebug("now send message to client: {}", syncmsg::EncodeDebug(id, *m->body));
    }
    web::OutText text(syncmsg::WireHead(id), m->body, std::string(syncmsg::kWireTail));
    if (conn.out->TryOffer(text)) continue;
    bool stop = false;
    co_await utils::AsyncSelect(
        use_awaitable, utils::OnSend(*conn.out, std::move(text), [&](bool sent) { stop = !sent; }),
        utils::OnRecv(*conn.done, [&](std::optional<utils::Unit>) { stop = true; }),
        utils::OnRecv(stopSender, [&](std::optional<utils::Unit>) { stop = true; }));
    if (stop) co_return;
  }
}

bool Client::takeFrame(std::string& frame) {
  if (!sinkOpen_) return false;
  utils::LogDebug("client: {}\n\tin msg: {}\n", Name, frame);
  if (isDYX) return true;
  inRoomMsg m{Name, std::move(frame)};
  if (room->TryPost(m)) return true;
  frame = std::move(m.syncMessage);
  sinkOpen_ = false;  // this frame and those after it queue up behind the reader
  return false;
}

net::awaitable<void> Client::Run() {
  auto self = shared_from_this();
  // Frames from the socket go straight to the room while it takes them. The sink goes when
  // this ends, however it ends (the loop below ends only with the connection, so no frame is
  // offered while the device leaves).
  struct SinkGuard {
    std::shared_ptr<web::FrameSink> sink;
    ~SinkGuard() {
      if (sink) *sink = nullptr;
    }
  } guard{conn.sink};
  if (conn.sink) *conn.sink = [this](std::string& f) { return takeFrame(f); };
  for (;;) {
    ConnEvent ev = co_await NextEvent(conn, &sinkOpen_);
    if (ev.what == kFrame) {
      utils::LogDebug("client: {}\n\tin msg: {}\n", Name, ev.frame);
      if (!isDYX) {
        // A named message: GCC 12 destroys a braced aggregate argument of a coroutine twice.
        inRoomMsg m{Name, std::move(ev.frame)};
        co_await room->Post(std::move(m));
      }
      if (conn.in->Size() == 0) sinkOpen_ = true;  // nothing of this device is held back now
      continue;
    }
    if (ev.what == kDone) {
      utils::LogInfo("client '{}' disconnected.", Name);
    } else {
      utils::LogError("{}", ev.err.message());
    }
    break;
  }
  co_await leave();
}

net::awaitable<void> Client::leave() {
  // Out of the room first, so the notifier never kicks a stopped watcher.
  co_await room->Leave(Name);
  stopping_ = true;
  stopWatcher.Close();
  watcher.Close();
  pause_.cancel();
  co_await utils::AsyncRecv(watcherEnded);  // closed as the watcher ends
  // Only the watcher puts messages on the queue, so it can be closed now.
  queue.Close();
  stopSender.Close();
  co_await utils::AsyncRecv(senderEnded);
}

net::awaitable<void> RegisterToRoomService(SyncManager& mgr, std::string app,
                                           std::string roomName, std::string client,
                                           DeviceConn conn) {
  if (app.empty() || roomName.empty() || client.empty()) {
    co_await Disconnect(conn, 1000);
    utils::LogError("Bad Request: socket channel closed.");
    co_return;
  }
  const std::string key = RoomKey(app, roomName);
  for (;;) {
    auto room = mgr.GetRoom(key);
    if (room->IsEmpty()) {
      co_await Disconnect(conn, 1000);
      utils::LogError("Room not initialized: socket channel closed.");
      co_return;
    }
    auto c = std::make_shared<Client>(client, room, conn);
    switch (room->AddClient(c)) {
      case Room::AddResult::kAdded:
        co_await c->Run();
        co_return;
      case Room::AddResult::kDuplicate:
        co_await Disconnect(conn, 1000);
        co_return;
      case Room::AddResult::kClosed:
        // Reset while we joined: look again; the new room is uninitialised and refuses.
        continue;
    }
  }
}

net::awaitable<void> TimeSyncService(SettingsPtr settings, DeviceConn conn) {
  const SettingsPtr s = settings ? std::move(settings) : DefaultSettings();
  for (;;) {
    ConnEvent ev = co_await NextEvent(conn);
    if (ev.what == kDone) co_return;
    if (ev.what == kErr) {
      utils::LogError("{}", ev.err.message());
      co_return;
    }
    ev.frame.push_back(':');
    ev.frame.append(std::to_string(s->Now()));
    web::OutText text(std::move(ev.frame));
    if (conn.out->TryOffer(text)) continue;
    bool stop = false;
    co_await utils::AsyncSelect(
        use_awaitable, utils::OnSend(*conn.out, std::move(text), [&](bool sent) { stop = !sent; }),
        utils::OnRecv(*conn.done, [&](std::optional<utils::Unit>) { stop = true; }));
    if (stop) co_return;
  }
}

void RunToEnd(const net::any_io_executor& ex, net::awaitable<void> handler) {
  net::co_spawn(ex, std::move(handler), net::use_future).get();
}

}  // namespace live
