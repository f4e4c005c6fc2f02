// AppMgr: the per-request worker of device management, through which the routes reach one
// device or all of them: the online probe, shutdown and restart, installs (one device, or
// every online device at once), uninstalls, start and stop, the catalogue's states on
// devices, the app's "config.ini", the removal of catalogue entries and the cloud calls.
// Every device call goes through a fresh Sender built from a device loaded by id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "management/application.h"
#include "management/device.h"
#include "management/portal.h"
#include "utils/status.h"

namespace management {

inline constexpr const char* kStatusOnline = "Online";
inline constexpr const char* kStatusNotOnline = "Not Online";
inline constexpr const char* kStatusConnectionFailed = "Connection Failed";
inline constexpr const char* kStatusConnecting = "Connecting";

inline constexpr const char* kConfigFolder = "LocalAppData";
inline constexpr const char* kConfigPath = "////LocalState";
inline constexpr const char* kConfigFile = "config.ini";

// The id text of a request as a number; a text that is no decimal number reads as 0.
int64_t ParseId(const std::string& text);

// A catalogue entry's package made ready once per request: its archive rebuilt from the
// blocks into a scratch folder of its own and unpacked there. Shared read-only by the tasks of
// a batch (and by requests installing the same entry at the same time); the folder goes with
// the last holder.
struct PreparedPackage {
  std::string work;                          // the scratch folder, ends with "/"
  std::string packageName;                   // the main package's file name
  std::map<std::string, std::string> files;  // part name -> local path (main package, dependencies)
  ~PreparedPackage();
};
using SharedPackage = std::shared_ptr<const PreparedPackage>;

struct AppMgr {
  management::Devices Devices;
  management::Device Device;
  management::Applications Applications;
  std::string DeviceId;

  // ---- probes ----
  utils::Status GetDevicesState();
  utils::Status GetOnlineDeivces();
  utils::Status ShutDown();
  utils::Status Restart();

  // ---- app operations ----
  utils::Status InstallOneApp(int64_t appId);
  // Installs the prepared package on the member Device.
  utils::Status InstallOneApp(const PreparedPackage& pkg);
  // `onStep` runs after steps 2, 4, 5, 6, 7 and 8 (install progress).
  utils::Status PrepareInstalledApp(int64_t appId, const std::function<void()>& onStep = {});
  void InstallOneAppBatch(int64_t appId);
  // The batch with a package prepared beforehand (once for every device).
  void InstallOneAppBatch(int64_t appId, const SharedPackage& pkg);
  utils::Status UnistallApp(const std::string& deviceId, const std::string& packageFullName);
  void UnistallOneAppBatch();
  utils::Status StartApp(const std::string& packageName);
  utils::Status StopApp(const std::string& packageName);
  std::string CheckInstallState();
  utils::Status GetAppsStateByDeviceId();
  utils::Status GetAppStateByAppId(int64_t appId);

  // ---- files and configuration ----
  utils::Result<std::vector<std::string>> getKnownFolders();
  // Fetches "config.ini" into `<workDir><packagefullname>/config.ini` and gives that path.
  utils::Result<std::string> downloadFile(const std::string& knownfolderid, const std::string& packagefullname,
                                          const std::string& confiPath, const std::string& workDir);
  utils::Result<bool> CheckFileExists(const std::string& knownfolderid, const std::string& packagefullname,
                                      const std::string& path, const std::string& fileName);
  utils::Status uploadFile(const std::string& knownfolderid, const std::string& packagefullname,
                           const std::string& confiPath, const std::map<std::string, std::string>& files);
  utils::Result<bool> CheckConfigure(const std::string& packagefullname);
  utils::Status Configure(const std::string& packagefullname, const std::string& ip);

  // ---- catalogue removal and cloud ----
  utils::Status DeleteApp(int64_t appId);
  static utils::Status CommitApplicationToCloud(const std::string& meta);
  static utils::Status DeleteApplicationFromCloud(int64_t applicationId);
  static utils::Status DeleteJournalFileFromCloud(const std::string& journalFileId);

 private:
  utils::Result<management::Device> loadDevice() const;
};

utils::Result<SharedPackage> PreparePackage(const Application& app);
// Sends a prepared package to the device of `client` (streamed from the files).
utils::Status SendPackage(const PreparedPackage& pkg, Sender& client);
// Prepares and sends a loaded entry.
utils::Status InstallEntry(const Application& app, Sender& client);

// "config.ini" texts: whether every managed line holds `addr`, and the text with `ip` written
// into every managed line.
bool ConfigHolds(const std::string& text, const std::string& addr);
std::string RewriteConfig(const std::string& text, const std::string& ip);

}  // namespace management
