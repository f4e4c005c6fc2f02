// Device connections: one connected device of a room (reader, watcher, sender) and the two
// WebSocket handlers of the sync group, "/register/:app/:room/:client" and "/time".
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "apps/live/room.h"
#include "utils/chan.h"
#include "utils/status.h"

namespace live {

// What the WebSocket binding hands a handler for one connection: the received text frames,
// the frames to send, the done signal (closed when the connection has ended), the error queue
// and the disconnect queue that closes the connection with the close code given.
struct DeviceConn {
  std::shared_ptr<utils::Chan<std::string>> in;
  std::shared_ptr<utils::Chan<std::string>> out;
  std::shared_ptr<utils::Chan<utils::Unit>> done;
  std::shared_ptr<utils::Chan<utils::Status>> err;
  std::shared_ptr<utils::Chan<int>> disconnect;

  // A connection whose queues are plain channels (tests, in-process peers).
  static DeviceConn Make(size_t queue = 10);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string name, std::shared_ptr<Room> room, DeviceConn conn);
  ~Client();

  const std::string Name;

  // Starts the watcher and the sender and gives the watcher its first kick (the full
  // scene). Called by the room under its lock.
  void start();
  // Offers one kick without waiting; a kick already pending is enough.
  void Kick();
  // The reader: until the connection ends, then the leave in order (out of the room, watcher
  // stopped, queue closed, sender ended). Runs on the connection handler's thread.
  void Run();

  int64_t Version() const;
  bool IsDYX() const { return isDYX; }

 private:
  void watcherLoop();
  void senderLoop();
  void leave();

  std::shared_ptr<Room> room;
  DeviceConn conn;
  utils::Chan<utils::Unit> watcher{1};
  utils::Chan<OutMsg> queue{100};
  utils::Chan<utils::Unit> stopWatcher{0};  // closed to stop the watcher
  utils::Chan<utils::Unit> stopSender{0};   // closed once the device has left
  mutable std::shared_mutex verLock;
  int64_t version = 0;
  const bool isDYX;   // frames read and ignored
  const bool isMute;  // "_dyx": nothing is ever sent to it
  std::thread watcherThread_, senderThread_;
};

// "/register/:app/:room/:client": a device joins a room and stays until it has gone.
void RegisterToRoomService(SyncManager& mgr, const std::string& app, const std::string& room,
                           const std::string& client, DeviceConn conn);
// "/time": each text frame t is answered with t ":" and the Unix time in nanoseconds.
void TimeSyncService(const SettingsPtr& settings, DeviceConn conn);

}  // namespace live
