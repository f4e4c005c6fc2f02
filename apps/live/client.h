// Device connections: one connected device of a room (reader, watcher, sender) and the two
// WebSocket handlers of the sync group, "/register/:app/:room/:client" and "/time".
//
// A device's three workers are coroutines on its connection's shard of the socket pool (one
// thread), so a device costs no thread: they wait by suspending on the connection's queues,
// never by blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "apps/live/room.h"
#include "utils/chan.h"
#include "utils/status.h"
#include "web/websocket.h"

namespace live {

// What the WebSocket binding hands a handler for one connection: the received text frames,
// the frames to send, the done signal (closed when the connection has ended), the error queue
// and the disconnect queue that closes the connection with the close code given.
struct DeviceConn {
  std::shared_ptr<utils::Chan<std::string>> in;
  std::shared_ptr<utils::Chan<web::OutText>> out;
  std::shared_ptr<utils::Chan<utils::Unit>> done;
  std::shared_ptr<utils::Chan<utils::Status>> err;
  std::shared_ptr<utils::Chan<int>> disconnect;
  boost::asio::any_io_executor executor;  // where the device's workers run (one thread)
  // The connection's frame sink (web::Socket::sink), when it has one: frames then go from the
  // socket straight to the room, and through `in` only while the room's queue is full.
  std::shared_ptr<web::FrameSink> sink;

  // A connection whose queues are plain channels (tests, in-process peers), on a shard of
  // the socket pool.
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
  // Offers one kick without waiting; a kick already pending is enough. The room calls it
  // under its lock, for devices whose last kick the watcher has taken (Room::KickTaken).
  void Kick();
  // The reader: until the connection ends, then the leave in order (out of the room, watcher
  // stopped, queue closed, sender ended). Runs on the connection's executor.
  boost::asio::awaitable<void> Run();

  int64_t Version() const;
  bool IsDYX() const { return isDYX; }

 private:
  friend class Room;
  boost::asio::awaitable<void> watcherLoop();
  boost::asio::awaitable<void> senderLoop();
  boost::asio::awaitable<void> leave();
  // The frame sink: a frame read from the connection, handed to the room on the spot.
  bool takeFrame(std::string& frame);

  std::shared_ptr<Room> room;
  DeviceConn conn;
  utils::Chan<utils::Unit> watcher{1};
  utils::Chan<OutMsg> queue{100};
  utils::Chan<utils::Unit> stopWatcher{0};   // closed to stop the watcher
  utils::Chan<utils::Unit> stopSender{0};    // closed once the device has left
  utils::Chan<utils::Unit> watcherEnded{0};  // closed by the watcher as it ends
  utils::Chan<utils::Unit> senderEnded{0};   // closed by the sender as it ends
  boost::asio::steady_timer pause_;          // the watcher's pause after each kick
  bool stopping_ = false;                    // on the executor: the watcher is to stop
  // On the executor: frames may go to the room through the sink. Off from the frame the room
  // could not take, and while the reader holds a frame of the queue, until the reader has
  // passed on everything queued: a device's frames reach the room in the order they came.
  bool sinkOpen_ = true;
  mutable std::shared_mutex verLock;
  int64_t version = 0;
  const bool isDYX;   // frames read and ignored
  const bool isMute;  // "_dyx": nothing is ever sent to it
  // Guarded by the room lock: a kick is pending, or the device waits in the room's list of
  // devices to kick; in the room, while the device is in `clients`.
  bool kickPending_ = false;
  bool inRoom_ = false;
};

// "/register/:app/:room/:client": a device joins a room and stays until it has gone.
boost::asio::awaitable<void> RegisterToRoomService(SyncManager& mgr, std::string app,
                                                   std::string room, std::string client,
                                                   DeviceConn conn);
// "/time": each text frame t is answered with t ":" and the Unix time in nanoseconds.
boost::asio::awaitable<void> TimeSyncService(SettingsPtr settings, DeviceConn conn);

// Runs a connection handler on `ex` and waits until it has returned (tests and tools).
void RunToEnd(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> handler);

}  // namespace live
