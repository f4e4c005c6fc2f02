/*
 * Turns the configured platform name into a Storage object and publishes it through the
 * process-wide OSSClient. InitOSS calls New, which picks the implementation, and the pointer is
 * replaced only when that succeeds, so a failed start leaves the earlier value in place. "alioss"
 * still yields a real object, so callers get error results from it instead of a null pointer.
 */
#include "drivers/oss/oss.h"

#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "utils/log.h"

// The GridFS driver joins by adding drivers/oss/gridfs.h with
//   utils::Result<std::unique_ptr<oss::Storage>> oss::NewMongoDB(const std::string& host, int port);
#if __has_include("drivers/oss/gridfs.h")
#include "drivers/oss/gridfs.h"
// Keeps the call to NewMongoDB out of builds where no header declares it.
#define ZORV_OSS_GRIDFS 1
#endif

namespace oss {

Storage* OSSClient = nullptr;

namespace {
utils::Status NoStoreError() { return utils::Status::Error(std::string(kNoStoreMessage)); }
}  // namespace

utils::Status NoStore::Delete(const std::string&) { return NoStoreError(); }
utils::Result<std::string> NoStore::GetFile(const std::string&) { return NoStoreError(); }
utils::Result<OssMeta> NoStore::GetFileInfo(const std::string&) { return NoStoreError(); }
utils::Result<UserMeta> NoStore::GetFileUserMeta(const std::string&) { return NoStoreError(); }
utils::Result<std::string> NoStore::PostFile(std::shared_ptr<utils::Reader>, const std::any&) {
  return NoStoreError();
}
utils::Result<std::string> NoStore::PostFileBlock(std::string_view, const std::any&) {
  return NoStoreError();
}

utils::Result<std::unique_ptr<Storage>> New(const std::string& platform, const std::string& host,
                                            int port) {
  // Converted to the base pointer here, so Result receives exactly the type it holds.
  if (platform == "ambry") return std::unique_ptr<Storage>(std::make_unique<Ambry>(host, port));
  if (platform == "alioss") return std::unique_ptr<Storage>(std::make_unique<NoStore>());
  if (platform == "mongodb") {
#ifdef ZORV_OSS_GRIDFS
    return NewMongoDB(host, port);
#else
    return utils::Status::Error(
        "platform \"mongodb\" is not available yet: this build has no GridFS driver; use "
        "platform \"ambry\"");
#endif
  }
  return utils::Status::Error("Unsupported platform: " + platform);
}

utils::Result<std::unique_ptr<Storage>> New() {
  return New(config::CONFIGS.OSS.Platform, config::CONFIGS.OSS.Host, config::CONFIGS.OSS.Port);
}

utils::Status InitOSS() {
  auto s = New();
  if (!s.ok()) return s.status();
  if (config::CONFIGS.OSS.Platform == "alioss")
    utils::LogWarn("oss platform \"alioss\" has no store: every object-store call will fail");
  // Without release(), s would delete the store on return and leave OSSClient dangling.
  OSSClient = s->release();  // lives until the process ends
  return utils::OkStatus();
}

}  // namespace oss
