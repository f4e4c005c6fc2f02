// The HTTP routes of the "/sync" group: rooms are queried, initialised, read and saved as
// archives, archives go to the cloud, apps and rooms are listed; beside them the two
// WebSocket routes and the three anchor routes.
//
// Inputs are form values: a form-encoded body's value before the query's, the first value of
// a key. Blank means empty after white space is trimmed; room keys use the texts as sent.
#pragma once

#include "apps/live/room.h"
#include "web/context.h"
#include "web/router.h"
#include "web/websocket.h"

namespace live {

// Each handler works on the registry `mgr`.
void QuerySyncService(SyncManager& mgr, web::Context& c);        // GET  "/query"
void QueryFullSceneService(SyncManager& mgr, web::Context& c);   // GET  "/scene"
void GetRoomInitTimeService(SyncManager& mgr, web::Context& c);  // GET  "/roomInitTime"
void InitSyncService(SyncManager& mgr, web::Context& c);         // POST "/init"
void SaveSceneService(SyncManager& mgr, web::Context& c);        // POST "/save"
void ListRoomService(web::Context& c);                           // GET  "/query/room"
void ListAppService(web::Context& c);                            // GET  "/query/app"
void UploadArchiveService(web::Context& c);                      // GET  "/upload/archive"

// Registers every route of the group on `g`, in this order: "/register/:app/:room/:client",
// "/time", "/query", "/scene", "/roomInitTime", "/init", "/save", "/anchor/query/:app/:room",
// "/anchor/upload", "/anchor/download/:app/:room", "/query/room", "/query/app",
// "/upload/archive". The WebSocket routes are served with `opts`; `mgr` null means SyncMgr
// (looked up at each call).
void MountSyncRoutes(const web::RouteGroup& g, const web::SocketOptions& opts,
                     SyncManager* mgr = nullptr);

}  // namespace live
