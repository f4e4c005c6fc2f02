// The WebSocket routes of the "/sync" group: "/register/:app/:room/:client" and "/time".
#pragma once

#include "apps/live/client.h"
#include "apps/live/room.h"
#include "web/router.h"
#include "web/websocket.h"

namespace live {

// The connection queues the binding handed over, as the device handlers take them.
DeviceConn FromSocket(const web::Socket& s);

// Registers the two WebSocket routes on `g` (the "/sync" group), in this order, served with
// the WebSocket settings `opts` against the registry `mgr` (SyncMgr when null, which InitSync
// must have made before the first connection).
void MountSyncSockets(const web::RouteGroup& g, const web::SocketOptions& opts,
                      SyncManager* mgr = nullptr);

}  // namespace live
