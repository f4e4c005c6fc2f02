/*
 * Answers the plain HTTP requests about live rooms, saved archives and the app and room lists. A
 * handler reads its form values, refuses unusable ones before it touches the registry or the
 * models, then makes its calls and turns the resulting status into an answer. Room handlers share
 * the SyncManager and look rooms up with GetRoom, which creates a missing room, so a lookup has no
 * not-found case. A scene must have been initialised, as InitSyncService does, before
 * SaveSceneService will archive it.
 */
#include "apps/live/routers.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "apps/live/anchor/anchor.h"
#include "apps/live/scenejson.h"
#include "apps/live/sockets.h"
#include "cons/cons.h"
#include "models/models.h"
#include "utils/log.h"

namespace live {

namespace {

using anchor::IsBlank;

struct IsEmptyAnswer {
  bool is_empty = false;
  template <class F>
  void JsonFields(F& f) const {
    f("is_empty", is_empty);
  }
};

// Dereferences SyncMgr when `mgr` is null, so InitSync must have run before the first request that
// gets here.
SyncManager& Mgr(SyncManager* mgr) { return mgr ? *mgr : *SyncMgr; }

}  // namespace

void QuerySyncService(SyncManager& mgr, web::Context& c) {
  const std::string app = c.FormValue("app");
  const std::string room = c.FormValue("room");
  if (IsBlank(app) || IsBlank(room)) {
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  // An unknown key answers true: GetRoom registers a new room for it, whose scene is
  // uninitialised.
  auto r = mgr.GetRoom(RoomKey(app, room));
  cons::WriteJsonData(c, cons::STATUS_OK, IsEmptyAnswer{r->IsEmpty()});
}

void QueryFullSceneService(SyncManager& mgr, web::Context& c) {
  const std::string app = c.FormValue("app");
  const std::string room = c.FormValue("room");
  if (IsBlank(app) || IsBlank(room)) {
    // Sets the bare status without a JSON answer, unlike the same refusal in QuerySyncService.
    c.Status(400);
    return;
  }
  auto r = mgr.GetRoom(RoomKey(app, room));
  cons::WriteJsonData(c, cons::STATUS_OK, r->GetScene().ToSyncMsg());
}

void GetRoomInitTimeService(SyncManager& mgr, web::Context& c) {
  const std::string app = c.FormValue("app");
  const std::string room = c.FormValue("room");
  if (IsBlank(app) || IsBlank(room)) {
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  auto r = mgr.GetRoom(RoomKey(app, room));
  // The time is a const member fixed when the Room is constructed, not when its scene is
  // initialised. After a reset the key leads to another Room with its own value.
  cons::WriteJsonData(c, cons::STATUS_OK, r->InitTime());
}

void InitSyncService(SyncManager& mgr, web::Context& c) {
  const std::string app = c.FormValue("app");
  const std::string room = c.FormValue("room");
  const std::string scene = c.FormValue("scene");
  utils::LogDebug("init scene: {}", scene);
  // The scene is tested with empty(), not IsBlank, so a text of white space only passes here and
  // is left to the decoder.
  if (IsBlank(app) || IsBlank(room) || scene.empty()) {
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  // Decoded before the room lookup, so a malformed scene does not leave a new room in the
  // registry.
  auto objects = DecodeSceneObjects(scene);
  if (!objects.ok()) {
    utils::LogError("{}", objects.message());
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  auto r = mgr.GetRoom(RoomKey(app, room));
  utils::Status st = r->GetScene().Init(std::move(*objects));
  // There is no IsEmpty test beforehand: Init itself refuses a scene that is already initialised,
  // which also settles two requests racing for one key.
  if (st == ERR_SCENE_ALREADY_INITIALIZED) {
    cons::WriteJson(c, cons::STATUS_SCENE_ALREADY_INITIALIZED);
  } else if (!st.ok()) {
    cons::WriteJson(c, cons::STATUS_INTERNAL_ERROR);
  } else {
    cons::WriteJson(c, cons::STATUS_OK);
  }
}

void SaveSceneService(SyncManager& mgr, web::Context& c) {
  const std::string app = c.FormValue("app");
  const std::string room = c.FormValue("room");
  std::string title = c.FormValue("title");
  const std::string comment = c.FormValue("comment");
  const std::string client = c.FormValue("client");
  int64_t appId = 0;
  // The app must be a number that fits a signed 32-bit integer: 2147483647 passes, 2147483648 is
  // refused. The parsed number goes into the archive, while the room key keeps the text.
  // ParseAppId has to come first, since the range tests read what it stored.
  if (!anchor::ParseAppId(app, &appId) || appId < std::numeric_limits<int32_t>::min() ||
      appId > std::numeric_limits<int32_t>::max() || IsBlank(app) || IsBlank(room)) {
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  // The text and the format each bring an underscore, so the default title starts with
  // "archive__", followed by the time.
  if (IsBlank(title)) title = fmt::format("{}_{}", "archive_", models::NowRFC3339());

  auto r = mgr.GetRoom(RoomKey(app, room));
  if (r->IsEmpty()) {
    cons::WriteJson(c, cons::STATUS_SCENE_NOT_INITIALIZED);
    return;
  }
  auto content = r->GetScene().GetArchiveForSave();
  if (!content.ok()) {
    // No lock is held since the IsEmpty test above, so the scene's own not-initialised error is
    // mapped to the same answer.
    cons::WriteJson(c, content.status() == ERR_SCENE_NOT_INITIALIZED
                           ? cons::STATUS_SCENE_NOT_INITIALIZED
                           : cons::STATUS_INTERNAL_ERROR);
    return;
  }
  // The comment and client values are passed on unchecked and may be empty.
  models::SyncArchive a =
      models::NewSyncArchive(title, "json", *content, appId, room, comment, client);
  if (utils::Status st = a.Save(); !st.ok()) {
    utils::LogError("save archive of room '{}': {}", RoomKey(app, room), st.message());
    cons::WriteJson(c, cons::STATUS_INTERNAL_ERROR);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

void ListRoomService(web::Context& c) {
  const std::string app = c.FormValue("app");
  if (IsBlank(app)) {
    c.Status(400);
    return;
  }
  // The list comes from the models, not from the registry, so this handler needs no SyncManager.
  // The app is passed as text and need not be a number.
  models::SyncAppRooms rooms;
  if (utils::Status st = rooms.GetByApp(app); !st.ok()) {
    utils::LogError("{}", st.message());
    c.Status(500);
    return;
  }
  cons::WriteJsonData(c, cons::STATUS_OK, rooms);
}

void ListAppService(web::Context& c) {
  models::AppMetas apps;
  if (utils::Status st = apps.Get(); !st.ok()) {
    utils::LogError("{}", st.message());
    c.Status(500);
    return;
  }
  cons::WriteJsonData(c, cons::STATUS_OK, apps);
}

void UploadArchiveService(web::Context& c) {
  const std::string id = c.FormValue("archiveId");
  if (IsBlank(id)) {
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  models::SyncArchive a;
  // The id is all that Get has to go by; Upload runs only once Get has succeeded. Both failures
  // give the same answer, so only the logged message tells them apart.
  a.ArchiveId = id;
  if (utils::Status st = a.Get(); !st.ok()) {
    utils::LogError("{}", st.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  if (utils::Status st = a.Upload(); !st.ok()) {
    utils::LogError("{}", st.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

void MountSyncRoutes(const web::RouteGroup& g, const web::SocketOptions& opts,
                     SyncManager* mgr) {
  MountSyncSockets(g, opts, mgr);
  // The lambdas copy the pointer, not the registry, so a registry passed in must outlive the
  // routes.
  g.GET("/query", [mgr](web::Context& c) { QuerySyncService(Mgr(mgr), c); });
  g.GET("/scene", [mgr](web::Context& c) { QueryFullSceneService(Mgr(mgr), c); });
  g.GET("/roomInitTime", [mgr](web::Context& c) { GetRoomInitTimeService(Mgr(mgr), c); });
  g.POST("/init", [mgr](web::Context& c) { InitSyncService(Mgr(mgr), c); });
  g.POST("/save", [mgr](web::Context& c) { SaveSceneService(Mgr(mgr), c); });
  g.GET("/anchor/query/:app/:room", anchor::QuerySeriesMapService);
  g.POST("/anchor/upload", anchor::UploadSeriesMapService, {anchor::UploadLimit()});
  g.GET("/anchor/download/:app/:room", anchor::DownloadSeriesMapService);
  g.GET("/query/room", ListRoomService);
  g.GET("/query/app", ListAppService);
  g.GET("/upload/archive", UploadArchiveService);
}

}  // namespace live
