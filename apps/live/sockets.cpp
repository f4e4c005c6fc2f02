/*
 * Binds the two sync routes to the device services: each handler picks the registry, copies the
 * socket's queues and callbacks into a DeviceConn and returns what the service returns.
 */
#include "apps/live/sockets.h"

namespace live {

namespace {
// Looks for the bare name, then for the name with a leading colon; an absent parameter gives an
// empty string.
std::string Segment(const web::Socket& s, const std::string& name) {
  auto it = s.params.find(name);
  if (it == s.params.end()) it = s.params.find(":" + name);
  return it == s.params.end() ? std::string() : it->second;
}
}  // namespace

DeviceConn FromSocket(const web::Socket& s) {
  DeviceConn c;
  c.in = s.in;
  c.out = s.out;
  c.done = s.done;
  c.err = s.err;
  c.disconnect = s.disconnect;
  c.executor = s.executor;
  c.sink = s.sink;
  return c;
}

void MountSyncSockets(const web::RouteGroup& g, const web::SocketOptions& opts,
                      SyncManager* mgr) {
  g.GET("/register/:app/:room/:client",
        web::AsyncWebSocketHandler(opts, [mgr](web::Socket& s) {
          // Chosen per connection, so SyncMgr may still be null while the routes are mounted.
          SyncManager* m = mgr ? mgr : SyncMgr;
          return RegisterToRoomService(*m, Segment(s, "app"), Segment(s, "room"),
                                       Segment(s, "client"), FromSocket(s));
        },
        // A room's devices share the shard of its workers (Room::runWorker).
        [](web::Context& c) { return RoomKey(c.Param("app"), c.Param("room")); }));
  g.GET("/time", web::AsyncWebSocketHandler(opts, [mgr](web::Socket& s) {
          SyncManager* m = mgr ? mgr : SyncMgr;
          return TimeSyncService(m ? m->Settings() : nullptr, FromSocket(s));
        }));
}

}  // namespace live
