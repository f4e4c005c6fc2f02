// Where the subsystems join zorv-server. Each subsystem adds its own line in the list it
// belongs to, at the place its order asks for, and its header below (the build links every
// library whose header is included here). Nothing else in zorv-server/ needs to change.
#include "apps/live/live.h"
#include "apps/ready/lecture/sync.h"
#include "apps/ready/lecture/tables.h"
#include "apps/ready/ready.h"
#include "apps/ready/user/tables.h"
#include "apps/ready/user/user.h"
#include "apps/share/share.h"
#include "apps/share/tables.h"
#include "apps/storage/routers.h"
#include "apps/storage/storage.h"
#include "config/config.h"
#include "cons/cons.h"
#include "drivers/oss/oss.h"
#include "drivers/redis.h"
#include "drivers/sqldb.h"
#include "management/paths.h"
#include "management/routes.h"
#include "management/tables.h"
#include "filesystem/block/tables.h"
#include "filesystem/filesystem.h"
#include "filesystem/meta/tables.h"
#include "filesystem/tables.h"
#include "models/models.h"
#include "models/tables/tables.h"
#include "picserver/tables.h"
#include "zorv-server/registry.h"

namespace zorv_server {

const std::vector<tables::Registration>& TableRegistrations() {
  // ---- Table registrations, in the order of the system's table list ----
  static const std::vector<tables::Registration> r = {
      block::RegisterTables,       // oss_block_meta, oss_file_blocks
      meta::RegisterTables,        // oss_file_meta, biz_file_journal
      share::RegisterTables,       // biz_file_share
      models::RegisterTables,      // the live-sync tables
      meta::RegisterTagTable,      // biz_file_tag comes after the live-sync tables
      lecture::RegisterTables,     // biz_lecture_meta, biz_lecturer
      picserver::RegisterTables,   // srv_picture, srv_picture_store
      lecture::RegisterLocalTables,  // the local lecture submissions
      user::RegisterTables,        // auth_user
      filesystem::RegisterTables,  // transfer progress
      management::RegisterTables,  // devices and app packages
  };
  return r;
}

void RegisterSubsystems(Registry& r) {
  // ---- Load-time set-up, in this order (none of it reads the configuration file) ----
  r.AddLoadTimeSetup("configuration defaults, image types, WebSocket settings", [] {
    config::InitConfigs();
    return utils::OkStatus();
  });
  r.AddLoadTimeSetup("lecture upload error, status codes, cloud endpoints", [] {
    cons::InitCons();
    return utils::OkStatus();
  });
  // file-type table
  r.AddLoadTimeSetup("download manager, upload manager and their workers", [] {
    filesystem::InitTransferManagers();
    return utils::OkStatus();
  });
  r.AddLoadTimeSetup("storage manager", [] {
    storage::InitStorageMgr();
    return utils::OkStatus();
  });
  r.AddLoadTimeSetup("lecture-sync timer", [] {
    lecture::InitSyncTimer();
    return utils::OkStatus();
  });
  r.AddLoadTimeSetup("user-sync timer", [] {
    user::InitUserSyncTimer();
    return utils::OkStatus();
  });
  // app-package folder of device management (a failure stops the process here)
  r.AddLoadTimeSetup("app-package folder", [] { return management::InitPackagesFolder(); });

  // ---- Start-up steps 9 to 11: Redis, MySQL, table registry ----
  r.Data().initRedis = [](const config::RedisConnInfo& single) { drivers::InitRedis(single); };
  r.Data().initSQL = [](const std::string& choice, const config::MySQLConnInfo& single) {
    return drivers::InitSQLDatabase(choice, single);
  };
  r.Data().registerTables = [](bool envProd) {
    return tables::GropMapTables(*drivers::SQLDB, envProd, TableRegistrations());
  };

  // ---- Start functions, called in this order on the start-up thread ----
  r.RegisterStartFunction("InitSync", [] { return live::InitSyncFromConfig(); });
  r.RegisterStartFunction("InitOSS", [] { return oss::InitOSS(); });
  r.RegisterStartFunction("InitSyncLecture", [] { return lecture::InitSyncLecture(); });
  r.RegisterStartFunction("InitLectureUploader", [] { return ready::InitLectureUploader(); });
  r.RegisterStartFunction("InitDownloader", [] { return ready::InitDownloader(); });
  r.RegisterStartFunction("SyncUser", [] { return user::SyncUser(); });

  // ---- Route groups, mounted in this order ----
  r.RegisterRouteGroup("/sync", [](web::RouteGroup& g) { live::LiveRouters(g); });
  r.RegisterRouteGroup("/storage", [](web::RouteGroup& g) { ready::StorageRouters(g); });
  r.RegisterRouteGroup("/zorvfs", [](web::RouteGroup& g) { storage::StorageZorvFSRouters(g); });
  r.RegisterRouteGroup("/ready", [](web::RouteGroup& g) { ready::ReadyRouters(g); });
  r.RegisterRouteGroup("/mg", [](web::RouteGroup& g) { management::ManageMentRouters(g); });
  r.RegisterRouteGroup("/share", [](web::RouteGroup& g) { share::ShareRouters(g); });
}

}  // namespace zorv_server
