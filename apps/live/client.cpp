#include "apps/live/client.h"

#include <chrono>

#include "apps/live/syncmsg/syncmsg.h"
#include "utils/log.h"

namespace live {

namespace {
constexpr auto kWatcherPause = std::chrono::milliseconds(200);
// How long a refusal waits for the binding to take its close code.
constexpr auto kDisconnectWait = std::chrono::seconds(10);

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What a connection brings next: a frame, its end, or an error. A closed in or error queue
// counts as the end.
enum ConnEventKind { kFrame, kDone, kErr };
struct ConnEvent {
  ConnEventKind what = kDone;
  std::string frame;
  utils::Status err;
};

ConnEvent NextEvent(const DeviceConn& conn) {
  ConnEvent ev;
  utils::Select(utils::OnRecv(*conn.in,
                              [&](std::optional<std::string> f) {
                                if (f) {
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
  return ev;
}

void Disconnect(const DeviceConn& conn, int code) {
  if (!conn.disconnect) return;
  if (conn.disconnect->TrySend(code)) return;
  if (conn.done) {
    utils::SelectFor(kDisconnectWait, utils::OnSend(*conn.disconnect, code, [](bool) {}),
                     utils::OnRecv(*conn.done, [](std::optional<utils::Unit>) {}));
  } else {
    conn.disconnect->SendFor(code, kDisconnectWait);
  }
}
}  // namespace

DeviceConn DeviceConn::Make(size_t queue) {
  DeviceConn c;
  c.in = std::make_shared<utils::Chan<std::string>>(queue);
  c.out = std::make_shared<utils::Chan<std::string>>(queue);
  c.done = std::make_shared<utils::Chan<utils::Unit>>(0);
  c.err = std::make_shared<utils::Chan<utils::Status>>(1);
  c.disconnect = std::make_shared<utils::Chan<int>>(1);
  return c;
}

Client::Client(std::string name, std::shared_ptr<Room> r, DeviceConn c)
    : Name(std::move(name)),
      room(std::move(r)),
      conn(std::move(c)),
      isDYX(Name.size() >= 4 && EndsWith(Name, "_DYX")),
      isMute(EndsWith(Name, "_dyx")) {}

Client::~Client() {
  stopWatcher.Close();
  watcher.Close();
  queue.Close();
  stopSender.Close();
  if (watcherThread_.joinable()) watcherThread_.join();
  if (senderThread_.joinable()) senderThread_.join();
}

void Client::start() {
  watcherThread_ = std::thread([this] {
    try {
      watcherLoop();
    } catch (const std::exception& e) {
      utils::LogError("client '{}' watcher failed: {}", Name, e.what());
    }
  });
  senderThread_ = std::thread([this] {
    try {
      senderLoop();
    } catch (const std::exception& e) {
      utils::LogError("client '{}' sender failed: {}", Name, e.what());
    }
  });
  Kick();  // the first kick brings the full scene
}

void Client::Kick() { watcher.TrySend(utils::Unit{}); }

int64_t Client::Version() const {
  std::shared_lock l(verLock);
  return version;
}

void Client::watcherLoop() {
  Scene& scene = room->GetScene();
  while (!stopWatcher.IsClosed()) {
    if (!watcher.Recv()) return;
    if (stopWatcher.IsClosed()) return;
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
      bool stopped = false;
      utils::Select(utils::OnSend(queue, std::move(m), [&](bool sent) { stopped = !sent; }),
                    utils::OnRecv(stopWatcher, [&](std::optional<utils::Unit>) { stopped = true; }));
      if (stopped) return;
    }
    // The pause merges the changes made meanwhile into the next message.
    stopWatcher.RecvFor(kWatcherPause);
  }
}

void Client::senderLoop() {
  while (auto m = queue.Recv()) {
    if (isMute) continue;
    const int64_t id = syncmsg::NewMsgId();
    if (utils::Logger()->should_log(spdlog::level::debug)) {
      utils::LogDebug("now send message to client: {}", syncmsg::EncodeDebug(id, *m->body));
    }
    bool stop = false;
    utils::Select(
        utils::OnSend(*conn.out, syncmsg::WrapWire(id, *m->body), [&](bool sent) { stop = !sent; }),
        utils::OnRecv(*conn.done, [&](std::optional<utils::Unit>) { stop = true; }),
        utils::OnRecv(stopSender, [&](std::optional<utils::Unit>) { stop = true; }));
    if (stop) return;
  }
}

void Client::Run() {
  for (;;) {
    auto [what, frame, err] = NextEvent(conn);
    if (what == kFrame) {
      utils::LogDebug("client: {}\n\tin msg: {}\n", Name, frame);
      if (isDYX) continue;
      room->Post(inRoomMsg{Name, std::move(frame)});
      continue;
    }
    if (what == kDone) {
      utils::LogInfo("client '{}' disconnected.", Name);
    } else {
      utils::LogError("{}", err.message());
    }
    break;
  }
  leave();
}

void Client::leave() {
  // Out of the room first, so the notifier never kicks a stopped watcher.
  room->Leave(Name);
  stopWatcher.Close();
  watcher.Close();
  if (watcherThread_.joinable()) watcherThread_.join();
  // Only the watcher puts messages on the queue, so it can be closed now.
  queue.Close();
  stopSender.Close();
  if (senderThread_.joinable()) senderThread_.join();
}

void RegisterToRoomService(SyncManager& mgr, const std::string& app, const std::string& roomName,
                           const std::string& client, DeviceConn conn) {
  if (app.empty() || roomName.empty() || client.empty()) {
    Disconnect(conn, 1000);
    utils::LogError("Bad Request: socket channel closed.");
    return;
  }
  const std::string key = RoomKey(app, roomName);
  for (;;) {
    auto room = mgr.GetRoom(key);
    if (room->IsEmpty()) {
      Disconnect(conn, 1000);
      utils::LogError("Room not initialized: socket channel closed.");
      return;
    }
    auto c = std::make_shared<Client>(client, room, conn);
    switch (room->AddClient(c)) {
      case Room::AddResult::kAdded:
        c->Run();
        return;
      case Room::AddResult::kDuplicate:
        Disconnect(conn, 1000);
        return;
      case Room::AddResult::kClosed:
        // Reset while we joined: look again; the new room is uninitialised and refuses.
        continue;
    }
  }
}

void TimeSyncService(const SettingsPtr& settings, DeviceConn conn) {
  const SettingsPtr s = settings ? settings : DefaultSettings();
  for (;;) {
    auto [what, frame, err] = NextEvent(conn);
    if (what == kDone) return;
    if (what == kErr) {
      utils::LogError("{}", err.message());
      return;
    }
    frame.push_back(':');
    frame.append(std::to_string(s->Now()));
    bool stop = false;
    utils::Select(utils::OnSend(*conn.out, std::move(frame), [&](bool sent) { stop = !sent; }),
                  utils::OnRecv(*conn.done, [&](std::optional<utils::Unit>) { stop = true; }));
    if (stop) return;
  }
}

}  // namespace live
