// The app-package catalogue: one biz_device_app row per uploaded package of an app (a main
// ".appxbundle" and its ".appx" dependencies, packed into one zip archive that lives in the
// file store under the journal entry "/root/apps/<GzipName>.zip" and goes to the cloud).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/json.h"
#include "utils/status.h"

namespace management {

// Per-device states of a catalogue entry (texts as the clients know them).
inline constexpr const char* kStateRunning = "In Operatioin";
inline constexpr const char* kStateInstalled = "Installed";
inline constexpr const char* kStateNotInstalled = "Not Installed";

inline constexpr const char* kAppOwnerId = "01";
inline constexpr const char* kAppJournalDir = "/root/apps/";

struct Dependence {
  std::string Name;
  int64_t Size = 0;
  template <class F>
  void JsonFields(F& f) const {
    f("name", Name);
    f("size", Size);
  }
};

struct Application {
  static constexpr std::string_view kTableName = "biz_device_app";

  int64_t AppId = 0;
  std::string AppName;
  std::string GzipName;
  std::string PackageName;
  std::string Version;
  int64_t CreateTime = 0;
  utils::NullableList<management::Dependence> Dependence;  // null until filled; kept inside Meta
  std::string Meta;
  std::string Detail;
  std::string State;
  bool IsLatestVersion = false;

  template <class C>
  void DbColumns(C& c) {
    c("appId", AppId, drivers::kAutoIncrement);
    c("appName", AppName);
    c("gzipName", GzipName);
    c("packageName", PackageName);
    c("version", Version);
    c("createTime", CreateTime);
    c("meta", Meta);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("appId", AppId);
    f("appName", AppName);
    f("gzipName", GzipName);
    f("packageName", PackageName);
    f("version", Version);
    f("createTime", CreateTime);
    f("dependence", Dependence);
    f.OmitEmpty("meta", Meta);
    f.OmitEmpty("detail", Detail);
    f.OmitEmpty("state", State);
    f("isLatestVersion", IsLatestVersion);
  }

  // Archive file name and journal file name: GzipName + ".zip".
  std::string ArchiveName() const { return GzipName + ".zip"; }

  utils::Status GetById();
  utils::Status FindLatestVersion();
  utils::Status CheckIsLatestVersion();
  utils::Status Insert();
  bool IsUpload();
  // Rebuilds the package archive from its blocks into the file `path` (streamed, a block or
  // two in memory), each block checked against its hash; a missing or damaged block fails it.
  utils::Status DownloadTo(const std::string& path);
  utils::Status Delete();

  // Failure of StorePackage: local (packing, opening the archive) or of the file store.
  struct StoreResult {
    utils::Status status;
    bool local = false;
    bool journaled = false;  // the journal entry was recorded (the catalogue row then has one)
  };
  // Packs `packageDir` (a folder named GzipName) into `<PackagesDir>/<GzipName>.zip`, stores it
  // as blocks, records its journal entry, hands it to the upload manager, waits for its done
  // signal (at most `wait`) and commits the journal entry to the cloud.
  StoreResult StorePackage(const std::string& packageDir,
                           std::chrono::seconds wait = std::chrono::seconds(600));

 private:
  void restoreDependence();
};

struct Applications {
  std::vector<Application> List;

  // Every row, each in state "Not Installed".
  utils::Status Get();
  // "In Operatioin" first, then "Installed", then the rest.
  static bool Less(const Application& i, const Application& j);
  void Sort();
  size_t Len() const { return List.size(); }
};

// Parts of a main package's file name MyApp_1.0.0.0_x86.appxbundle: app name "MyApp" (up to
// the first "_"), version "1.0.0.0" (up to the second "_", else to the end).
std::string AppNameOf(const std::string& packageFileName);
std::string VersionOf(const std::string& packageFileName);

}  // namespace management
