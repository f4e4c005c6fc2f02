// Rooms and the room registry. A room is where the devices of one app and room name share one
// scene; the registry finds or creates rooms by key and resets a room once its last device has
// left.
//
// Locks: the registry lock before a room lock (only the clear-room worker holds both); a room
// lock before the scene's write lock (the clean-up of a departing device); the scene lock
// before the series lock. Nobody waits on a queue while holding a room lock: a leave hands the
// clear request to the worker after releasing it, and the request names the room instance, so
// the worker resets a room only if that very room is still registered and still empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "apps/live/scene.h"
#include "utils/chan.h"

namespace live {

class Client;
class Room;

// "%s::%s" of the app and room texts exactly as received.
std::string RoomKey(std::string_view app, std::string_view room);

// A text frame from a device's reader to its room's processor.
struct inRoomMsg {
  std::string device_id;
  std::string syncMessage;
};

// A device that has gone, from its reader to the room's remover; `removed` is closed once the
// remover has dealt with it.
struct ClientGone {
  std::string name;
  std::shared_ptr<utils::Chan<utils::Unit>> removed;
};

// A room that became empty, for the clear-room worker.
struct ClearRequest {
  std::string key;
  std::weak_ptr<Room> room;
};
using ClearChan = utils::Chan<ClearRequest>;

class Room : public std::enable_shared_from_this<Room> {
 public:
  Room(std::string key, SettingsPtr settings, std::shared_ptr<ClearChan> clearChan);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  enum class AddResult { kAdded, kDuplicate, kClosed };
  // Adds and starts the device (the room's workers start with its first device). kClosed: the
  // room was reset meanwhile; the caller looks the key up again.
  AddResult AddClient(const std::shared_ptr<Client>& c);
  void RemoveClient(const std::string& name);
  // Closes the queues, which ends the workers once drained. Idempotent.
  void Close();

  bool IsEmpty() const;  // the scene is not initialised
  Scene& GetScene() { return scene; }
  const std::string& Name() const { return name; }
  int64_t InitTime() const { return initTime; }
  int GetClientCnt() const;
  bool HasClient(const std::string& name) const;
  bool IsClosed() const;
  bool WorkersStarted() const;

  // ---- used by the devices' workers ----
  // Queues a frame for the processor, waiting while 200 are queued. False once closed.
  boost::asio::awaitable<bool> Post(inRoomMsg m);
  // As Post, without waiting: false (and `m` untouched) while 200 are queued or once closed;
  // true, and `m` dropped, before the workers have started (as Post drops it). On the room's
  // shard, with nothing queued and the processor idle, the message is applied at once.
  bool TryPost(inRoomMsg& m);
  // Hands the name to the remover and waits until the device is out of `clients`.
  boost::asio::awaitable<void> Leave(std::string name);
  // The device's watcher has taken its kick: the notifier kicks it again on the next change.
  void KickTaken(Client& c);

  // Closes the room if it is `still` empty and open; under the caller's registry lock.
  bool CloseIfEmpty();

 private:
  void startWorkersLocked();
  void closeLocked();
  void runWorker(const char* worker, boost::asio::awaitable<void> (Room::*loop)());
  boost::asio::awaitable<void> removerLoop();
  boost::asio::awaitable<void> notifierLoop();
  boost::asio::awaitable<void> processorLoop();
  void process(const inRoomMsg& m);
  // A message applied outside the processor's loop (TryPost), failing as the processor does.
  void processOne(const inRoomMsg& m);
  void requestClear();

  mutable std::mutex mu_;  // the room lock: clients, closed, started
  const std::string name;
  const SettingsPtr settings_;
  const std::shared_ptr<ClearChan> clearChan_;
  std::vector<std::shared_ptr<Client>> clients;
  // The devices in `clients` whose watcher has no kick pending: the ones the notifier kicks.
  // Devices in the middle of a pause keep their pending kick, so a notification costs only
  // the devices that took theirs since the last one, however many are in the room.
  std::vector<Client*> unkicked_;
  // Made with the workers, when the first device joins.
  std::unique_ptr<utils::Chan<inRoomMsg>> inMsgChan;
  std::unique_ptr<utils::Chan<utils::Unit>> notifyChan;
  std::unique_ptr<utils::Chan<ClientGone>> clientDone;
  std::atomic<bool> started_{false};
  boost::asio::io_context* shard_ = nullptr;  // where the workers run, set before started_
  bool processorHolding_ = false;  // on the shard: the processor has taken a message not yet applied
  bool closed_ = false;
  const int64_t initTime;
  Scene scene;
};

class SyncManager {
 public:
  explicit SyncManager(SettingsPtr settings = nullptr);
  ~SyncManager();  // stops the clear-room worker (tests); the server's one lives for ever
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // The room of the key, created (uninitialised, no workers yet) when there is none.
  std::shared_ptr<Room> GetRoom(const std::string& key);
  // The room of the key, or null; creates nothing.
  std::shared_ptr<Room> FindRoom(const std::string& key);
  size_t RoomCount();
  const SettingsPtr& Settings() const { return settings_; }

 private:
  void clearLoop();

  std::mutex mu_;  // the registry lock
  std::map<std::string, std::shared_ptr<Room>> rooms;
  const SettingsPtr settings_;
  std::shared_ptr<ClearChan> clearChan;
  std::thread clearWorker_;
};

// The process-wide registry, made by InitSync.
extern SyncManager* SyncMgr;

// Start function of live synchronisation: creates SyncMgr and its clear-room worker. The
// settings carry `zorv_sync_object_hold_timeout`; without them the default of 1000 ms holds.
void InitSync();
void InitSync(SettingsPtr settings);

}  // namespace live
