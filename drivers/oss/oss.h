// The process-wide object store OSSClient, chosen once at start from the `oss` section.
#pragma once

#include <memory>
#include <string>

#include "drivers/oss/storage.h"
#include "utils/status.h"

namespace oss {

// The one Storage of the process: empty until InitOSS sets it, then only read; never
// released. Tests may point it at a store of their own before any caller runs.
extern Storage* OSSClient;

// The store named by CONFIGS.OSS.Platform, compared exactly:
//   "ambry"   -> an Ambry store on CONFIGS.OSS.Host / Port (nothing is contacted);
//   "alioss"  -> no real store: every call answers an error (NoStore);
//   "mongodb" -> the GridFS store (its connection opened at once) when this build has it;
//   else      -> "Unsupported platform: <value>".
utils::Result<std::unique_ptr<Storage>> New();
utils::Result<std::unique_ptr<Storage>> New(const std::string& platform, const std::string& host,
                                            int port);

// Second start function: OSSClient = New(). A failure stops start-up with its message.
utils::Status InitOSS();

// The store behind "alioss": nothing stands behind it, so every operation fails with
// kNoStoreMessage (HealthCheck answers false) and nothing can crash on an empty store.
inline constexpr std::string_view kNoStoreMessage =
    "no object store: platform \"alioss\" has no driver";
class NoStore : public Storage {
 public:
  utils::Status Delete(const std::string&) override;
  utils::Result<std::string> GetFile(const std::string&) override;
  utils::Result<OssMeta> GetFileInfo(const std::string&) override;
  utils::Result<UserMeta> GetFileUserMeta(const std::string&) override;
  bool HealthCheck() override { return false; }
  utils::Result<std::string> PostFile(std::shared_ptr<utils::Reader>, const std::any& = {}) override;
  utils::Result<std::string> PostFileBlock(std::string_view, const std::any& = {}) override;
};

}  // namespace oss
