// Live scene synchronisation: what start-up calls. InitSync is the start function (the room
// registry SyncMgr and its clear-room worker, with the hold timeout of CONFIGS); LiveRouters is
// the group function of "/sync".
#pragma once

#include "apps/live/client.h"
#include "apps/live/room.h"
#include "apps/live/routers.h"
#include "apps/live/scene.h"
#include "apps/live/sockets.h"
#include "utils/status.h"
#include "web/router.h"
#include "web/websocket.h"

namespace live {

// The engine's settings from the configuration (zorv_sync_object_hold_timeout).
SettingsPtr SettingsFromConfig();
// SOCKET_OPTIONS as the WebSocket binding takes them.
web::SocketOptions SocketOptionsFromConfig();

// Start function: creates SyncMgr from the configuration. Called once, at start.
utils::Status InitSyncFromConfig();

// The "/sync" group, every route in table order (MountSyncRoutes) on SyncMgr; the anchor
// size limit comes from the configuration when it names one.
void LiveRouters(web::RouteGroup& g);

}  // namespace live
