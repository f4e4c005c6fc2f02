#include "apps/live/room.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/live/client.h"
#include "apps/live/syncmsg/syncmsg.h"
#include "utils/chan_async.h"
#include "utils/log.h"
#include "web/pool.h"

namespace live {

namespace net = boost::asio;
using net::use_awaitable;

namespace {
// The processor gives way to the other work of its thread after this many messages in a row.
constexpr int kProcessorBatch = 32;
}  // namespace

std::string RoomKey(std::string_view app, std::string_view room) {
  std::string k;
  k.reserve(app.size() + room.size() + 2);
  k.append(app).append("::").append(room);
  return k;
}

Room::Room(std::string key, SettingsPtr settings, std::shared_ptr<ClearChan> clearChan)
    : name(std::move(key)),
      settings_(settings ? std::move(settings) : DefaultSettings()),
      clearChan_(std::move(clearChan)),
      initTime(settings_->Now()),
      scene(name, settings_) {}

Room::~Room() { Close(); }

Room::AddResult Room::AddClient(const std::shared_ptr<Client>& c) {
  std::lock_guard l(mu_);
  if (closed_) return AddResult::kClosed;
  for (const auto& other : clients) {
    if (other->Name == c->Name) {
      utils::LogInfo("client '{}' already registered to room '{}'", c->Name, name);
      return AddResult::kDuplicate;
    }
  }
  if (!started_) startWorkersLocked();
  c->inRoom_ = true;
  c->start();
  clients.push_back(c);
  utils::LogInfo("client '{}' now registered to room '{}'", c->Name, name);
  return AddResult::kAdded;
}

void Room::RemoveClient(const std::string& who) {
  bool empty;
  {
    std::lock_guard l(mu_);
    auto it = std::find_if(clients.begin(), clients.end(),
                           [&](const std::shared_ptr<Client>& c) { return c->Name == who; });
    if (it != clients.end()) {
      (*it)->inRoom_ = false;
      unkicked_.erase(std::remove(unkicked_.begin(), unkicked_.end(), it->get()), unkicked_.end());
      clients.erase(it);
      utils::LogInfo("client '{}' leaves room '{}'", who, name);
    } else {
      // The departing device's own objects leave the scene on this path.
      scene.RemoveOwnedObjects(who);
      utils::LogInfo("client '{}' not in room '{}'", who, name);
    }
    empty = clients.empty();
  }
  // Handed over with no lock held, so the worker can take the registry and room locks.
  if (empty) requestClear();
}

void Room::requestClear() {
  if (!clearChan_) return;
  clearChan_->Send(ClearRequest{name, weak_from_this()});
}

bool Room::CloseIfEmpty() {
  std::lock_guard l(mu_);
  if (closed_ || !clients.empty()) return false;
  closeLocked();
  return true;
}

void Room::Close() {
  std::lock_guard l(mu_);
  closeLocked();
}

void Room::closeLocked() {
  if (closed_) return;
  closed_ = true;
  if (started_) {
    inMsgChan->Close();
    clientDone->Close();
    notifyChan->Close();
    utils::LogInfo("room '{}' now cleared", name);
  }
}

bool Room::IsEmpty() const { return !scene.IsInitialized(); }

int Room::GetClientCnt() const {
  std::lock_guard l(mu_);
  return static_cast<int>(clients.size());
}

bool Room::HasClient(const std::string& who) const {
  std::lock_guard l(mu_);
  for (const auto& c : clients) {
    if (c->Name == who) return true;
  }
  return false;
}

bool Room::IsClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool Room::WorkersStarted() const { return started_; }

net::awaitable<bool> Room::Post(inRoomMsg m) {
  if (!started_) co_return false;
  if (inMsgChan->TryOffer(m)) co_return true;
  bool sent = false;
  co_await utils::AsyncSelect(use_awaitable, utils::OnSend(*inMsgChan, std::move(m), [&](bool s) { sent = s; }));
  co_return sent;
}

bool Room::TryPost(inRoomMsg& m) {
  if (!started_) return true;
  // On the room's own shard, with nothing queued ahead and the processor holding nothing, the
  // message is applied here and now, as the processor would apply it next: no queue and no
  // wake-up of the processor in between.
  if (shard_->get_executor().running_in_this_thread() && !processorHolding_ && inMsgChan->Size() == 0 && !inMsgChan->IsClosed()) {
    processOne(m);
    return true;
  }
  return inMsgChan->TryOffer(m);
}

net::awaitable<void> Room::Leave(std::string who) {
  if (started_) {
    auto removed = std::make_shared<utils::Chan<utils::Unit>>(0);
    ClientGone gone{who, removed};
    bool handed = clientDone->TryOffer(gone);
    if (!handed) {
      co_await utils::AsyncSelect(use_awaitable,
                                  utils::OnSend(*clientDone, std::move(gone), [&](bool s) { handed = s; }));
    }
    if (handed) co_await utils::AsyncRecv(*removed);
  }
  // A remover that failed on this very name (and was restarted) or a closed room leaves the
  // device behind: take it out here, so that a leave always completes.
  if (HasClient(who)) RemoveClient(who);
}

void Room::KickTaken(Client& c) {
  std::lock_guard l(mu_);
  if (!c.inRoom_ || !c.kickPending_) return;
  c.kickPending_ = false;
  unkicked_.push_back(&c);
}

void Room::startWorkersLocked() {
  inMsgChan = std::make_unique<utils::Chan<inRoomMsg>>(200);
  notifyChan = std::make_unique<utils::Chan<utils::Unit>>(1);
  clientDone = std::make_unique<utils::Chan<ClientGone>>(0);
  shard_ = &web::SocketPoolFor(name);
  started_ = true;
  runWorker("remover", &Room::removerLoop);
  runWorker("notifier", &Room::notifierLoop);
  runWorker("processor", &Room::processorLoop);
}

// Each worker is a coroutine on the room's shard of the socket pool (one thread, where its
// devices' connections are served too); the workers keep the
// room alive until its queues are closed and drained. A worker that fails is logged and
// started again, so that a leave or a message never waits for a worker that is gone. The item
// it was handling is dropped.
void Room::runWorker(const char* worker, net::awaitable<void> (Room::*loop)()) {
  net::co_spawn(
      web::SocketPoolFor(name).get_executor(),
      [self = shared_from_this(), worker, loop]() -> net::awaitable<void> {
        for (;;) {
          try {
            co_await ((*self).*loop)();
            co_return;  // its queue was closed
          } catch (const std::exception& e) {
            utils::LogError("room '{}' {} failed: {}; restarting it", self->name, worker, e.what());
          } catch (...) {
            utils::LogError("room '{}' {} failed; restarting it", self->name, worker);
          }
        }
      },
      net::detached);
}

net::awaitable<void> Room::removerLoop() {
  while (auto gone = co_await utils::AsyncRecv(*clientDone)) {
    // Whatever happens below, the waiting reader is released.
    struct Release {
      std::shared_ptr<utils::Chan<utils::Unit>> ch;
      ~Release() {
        if (ch) ch->Close();
      }
    } release{gone->removed};
    if (settings_->faultHook) settings_->faultHook("remover");
    RemoveClient(gone->name);
  }
}

net::awaitable<void> Room::notifierLoop() {
  while (co_await utils::AsyncRecv(*notifyChan)) {
    if (settings_->faultHook) settings_->faultHook("notifier");
    std::lock_guard l(mu_);
    for (Client* c : unkicked_) c->Kick();
    unkicked_.clear();
  }
}

net::awaitable<void> Room::processorLoop() {
  int inRow = 0;
  for (;;) {
    // From the moment a message leaves the queue until it is applied the processor holds it,
    // and no message is applied past it (TryPost).
    std::optional<inRoomMsg> m = inMsgChan->TryRecv();
    if (m) {
      processorHolding_ = true;
    } else {
      co_await utils::AsyncSelect(use_awaitable, utils::OnRecv(*inMsgChan, [&](std::optional<inRoomMsg> x) {
                                    if (x) processorHolding_ = true;
                                    m = std::move(x);
                                  }));
      if (!m) co_return;  // closed and drained
    }
    struct Release {
      bool& holding;
      ~Release() { holding = false; }
    } release{processorHolding_};
    if (settings_->faultHook) settings_->faultHook("processor");
    process(*m);
    if (++inRow == kProcessorBatch) {
      inRow = 0;
      co_await net::post(co_await net::this_coro::executor, use_awaitable);
    }
  }
}

void Room::processOne(const inRoomMsg& m) {
  // A failure here is the processor's as it would have been in its loop: logged, the message
  // dropped, the next one applied.
  try {
    if (settings_->faultHook) settings_->faultHook("processor");
    process(m);
  } catch (const std::exception& e) {
    utils::LogError("room '{}' {} failed: {}; restarting it", name, "processor", e.what());
  } catch (...) {
    utils::LogError("room '{}' {} failed; restarting it", name, "processor");
  }
}

void Room::process(const inRoomMsg& m) {
  auto decoded = syncmsg::DecodeSyncProto(m.syncMessage);
  if (!decoded.ok()) {
    utils::LogError("Bad incoming message: {{{} {}}}", m.device_id, m.syncMessage);
    return;
  }
  const syncmsg::SyncMsg& msg = decoded->GetSyncMsg();
  if (msg.GetMsgEntry().empty()) return;
  SceneObjects updates, removals;
  for (const auto& e : msg.GetMsgEntry()) {
    switch (e.GetOpType()) {
      case syncmsg::MsgEntry_UPD: {
        ShowObject o;
        o.ShowId = e.GetShowId();
        o.Enabled = e.GetEnabled();
        o.Pr = e.pr;
        o.PrInit = e.pr_init;
        o.ObjType = e.GetObjType();
        updates.insert_or_assign(o.ShowId, std::move(o));
        break;
      }
      case syncmsg::MsgEntry_REM: {
        ShowObject o;
        o.ShowId = e.GetShowId();
        removals.insert_or_assign(o.ShowId, std::move(o));
        break;
      }
      default:
        utils::LogError("unknown msg type {}", syncmsg::OpTypeText(e.GetOpType()));
        break;
    }
  }
  scene.Apply(m.device_id, updates, removals);
  notifyChan->TrySend(utils::Unit{});  // also when nothing changed
}

// ---- registry ----

SyncManager* SyncMgr = nullptr;

SyncManager::SyncManager(SettingsPtr settings)
    : settings_(settings ? std::move(settings) : DefaultSettings()),
      clearChan(std::make_shared<ClearChan>(0)) {
  clearWorker_ = std::thread([this] { clearLoop(); });
}

SyncManager::~SyncManager() {
  clearChan->Close();
  if (clearWorker_.joinable()) clearWorker_.join();
  std::map<std::string, std::shared_ptr<Room>> rs;
  {
    std::lock_guard l(mu_);
    rs.swap(rooms);
  }
  for (auto& [k, r] : rs) r->Close();
}

std::shared_ptr<Room> SyncManager::GetRoom(const std::string& key) {
  std::lock_guard l(mu_);
  auto& slot = rooms[key];
  if (!slot) slot = std::make_shared<Room>(key, settings_, clearChan);
  return slot;
}

std::shared_ptr<Room> SyncManager::FindRoom(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = rooms.find(key);
  return it == rooms.end() ? nullptr : it->second;
}

size_t SyncManager::RoomCount() {
  std::lock_guard l(mu_);
  return rooms.size();
}

void SyncManager::clearLoop() {
  for (;;) {
    try {
      while (auto req = clearChan->Recv()) {
        if (settings_->faultHook) settings_->faultHook("clear");
        auto room = req->room.lock();
        if (!room) continue;
        bool reset = false;
        {
          std::lock_guard l(mu_);
          auto it = rooms.find(req->key);
          // Only the very room that asked, and only while it is still empty: a stale request
          // never closes its successor, and a device that joined meanwhile keeps its room.
          if (it != rooms.end() && it->second == room && room->CloseIfEmpty()) {
            it->second = std::make_shared<Room>(req->key, settings_, clearChan);
            reset = true;
          }
        }
        if (reset) utils::LogInfo("room '{}' has been reset.", req->key);
      }
      return;
    } catch (const std::exception& e) {
      utils::LogError("clear-room worker failed: {}; restarting it", e.what());
    }
  }
}

void InitSync() { InitSync(nullptr); }

void InitSync(SettingsPtr settings) {
  if (SyncMgr) return;
  SyncMgr = new SyncManager(std::move(settings));  // lives until the process ends
}

}  // namespace live
