// The client of one device portal: DeviceManager is the request layer (GET, POST, DELETE and
// the multipart POST over HTTPS to the device's bare IPv4 address, basic authentication, the
// csrf token on state-changing calls); Sender adds one operation per portal call.
//
// The portal's certificate is not verified (devices present self-signed certificates), but its
// public key is pinned on first use (pins.h). The
// fields of a client persist between its calls (a 5-second time-out set by a battery read
// holds for every later GET of the same client; parameters not set again are sent again).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "management/device.h"
#include "utils/status.h"
#include "utils/webpage.h"

namespace management {

// Port of the device portals: 0 means the scheme's default (443). Devices are addressed by
// bare IPv4 addresses; tests on loopback give each fake portal's port per address.
using PortalPortResolver = std::function<uint16_t(const std::string& ip)>;
// Installs `r` (an empty function restores the default); returns the previous one.
PortalPortResolver SetPortalPortResolver(PortalPortResolver r);
// The port that calls to `ip` use (0: the default). Without a resolver, the test-only map of
// the variable ZORV_TEST_PORTAL_PORTS ("ip=port,ip=port") is asked.
inline constexpr const char* kTestPortalPortsEnv = "ZORV_TEST_PORTAL_PORTS";
uint16_t PortalPort(const std::string& ip);

struct DeviceManager {
  utils::WebPage* web = nullptr;  // not read
  std::string Username;
  std::string Password;  // plain; sent by basic authentication only
  std::string RequestMethod;  // not read
  std::string IP;
  std::string Api;
  std::map<std::string, std::string> Param;
  utils::HttpHeader Header;  // not read
  bool IsBasicEncode = false;
  std::string Csrf;
  std::chrono::nanoseconds RequestTimeOut{0};
  // The pinned key of the portal ("sha256//..."), looked up before the first request.
  std::string Pin;
  // A registered device's address without a pin is pinned at its first contact; pairing and
  // adding use the key read before their first call and store it with the new row.
  bool Registered = false;
  // The start-pair call goes out unpinned to an address that has no pin.
  bool SkipPinRead = false;

  bool validate() const;
  // The request record in every case (empty when validation failed, status 0 when sending
  // failed) and the error.
  utils::Status Get(utils::WebPage& out);
  utils::Status Post(utils::WebPage& out);
  utils::Result<std::string> Delete();
  // One file part per entry (part name and file name = key; content = the file at the path).
  utils::Result<std::string> DoMultiFiles(const std::map<std::string, std::string>& files);

  // The query text ("a=x+y&b=2") and the address of the call.
  std::string query() const;
  std::string url(bool alwaysQuery) const;

 private:
  utils::Status pinForRequest();
  // A failed send as the caller sees it: the query left out, a refused key named as such.
  utils::Status sendError(const utils::Status& st, const std::string& url) const;
};

// ---- reply records of the portal ----
struct PortalVersion {
  int64_t Build = 0, Major = 0, Minor = 0, Revision = 0;
  std::string Text() const;  // "%d.%d.%d.%d" of Major, Minor, Build, Revision
  template <class F>
  void JsonFields(F& f) const {
    f("Build", Build);
    f("Major", Major);
    f("Minor", Minor);
    f("Revision", Revision);
  }
};
struct MachineName {
  std::string ComputerName;
};
struct ToplevelFolders {
  std::vector<std::string> KnownFolders;
};
struct FileItem {
  std::string CurrentDir;
  int64_t DateCreated = 0, FileSize = 0;
  std::string Id, Name, SubPath;
  int64_t Type = 0;
};
struct FileDetail {
  std::vector<FileItem> Items;
};
struct Process {
  std::string AppName;
  float CPUUsage = 0;
  std::string ImageName;
  bool IsRunning = false;
  std::string PackageFullName;
  int64_t PageFileUsage = 0, PrivateWorkingSet = 0, ProcessId = 0;
  std::string Publisher;
  int64_t SessionId = 0, TotalCommit = 0;
  std::string UserName;
  int64_t VirtualSize = 0, WorkingSetSize = 0;
  PortalVersion Version;
};
struct Processes {
  std::vector<Process> List;
};
struct RegisteredUser {
  std::string UserDisplayName, UserSID;
  template <class F>
  void JsonFields(F& f) const {
    f("UserDisplayName", UserDisplayName);
    f("UserSID", UserSID);
  }
};
struct Package {
  std::string Name, PackageFamilyName, PackageFullName;
  int64_t PackageOrigin = 0;
  std::string PackageRelativeId, Publisher;
  PortalVersion Version;
  std::optional<std::vector<RegisteredUser>> RegisteredUsers;  // null when the reply has none
  template <class F>
  void JsonFields(F& f) const {
    f("Name", Name);
    f("PackageFamilyName", PackageFamilyName);
    f("PackageFullName", PackageFullName);
    f("PackageOrigin", PackageOrigin);
    f("PackageRelativeId", PackageRelativeId);
    f("Publisher", Publisher);
    f("Version", Version);
    f("RegisteredUsers", RegisteredUsers);
  }
};
struct App {
  std::vector<Package> InstalledPackages;
};

utils::Result<MachineName> DecodeMachineName(const std::string& body);
utils::Result<ToplevelFolders> DecodeToplevelFolders(const std::string& body);
utils::Result<FileDetail> DecodeFileDetail(const std::string& body);
utils::Result<Processes> DecodeProcesses(const std::string& body);
utils::Result<App> DecodeApp(const std::string& body);

// Whether `s` holds a NUL or another control character (below 0x20, or 0x7F).
bool HasControlChars(std::string_view s);
// Whether `s` is one plain path element: not empty, not "." or "..", no slash, backslash or
// control character.
bool IsPlainPathElement(const std::string& s);

struct Sender : DeviceManager {
  management::Device Device;  // the registered device addressed (plain password)
  std::string RespData;
  std::string RespCode;

  // Addresses the registered device `d` (loaded by id).
  void New(const management::Device& d);
  void InitSingle(const std::string& user, const std::string& password, const std::string& ip);

  utils::Status StartPair();
  // Pairs with the credentials to set up, reads the machine name and registers the device.
  utils::Status Pair(const std::string& pin, const std::string& user, const std::string& password);
  utils::Status GetMachineName();
  utils::Status ShutDown();
  utils::Status Restart();
  utils::Status GetBatteryState();
  utils::Status GetKnownFolders();
  utils::Status ListRunningProcesses();
  utils::Status ListApps();
  utils::Status GrabAppsStat();
  utils::Status InstallApp(const std::map<std::string, std::string>& files, const std::string& packageName);
  utils::Status UninstallApp(const std::string& packageFullName);
  utils::Status StartModernApp(const std::string& appId);
  utils::Status StopModernApp(const std::string& packageFullName, const std::string& forceStop);
  utils::Status GetFileDetail(const std::string& knownFolderId, const std::string& packageFullName,
                              const std::string& path);
  utils::Result<bool> CheckFileExists(const std::string& knownFolderId, const std::string& packageFullName,
                                      const std::string& path, const std::string& fileName);
  // Writes the file to `<baseDir><packageFullName>/<fileName>` and gives that path; baseDir
  // ends with "/" (the packages folder by default).
  utils::Result<std::string> DownloadFile(const std::string& knownFolderId, const std::string& packageFullName,
                                          const std::string& path, const std::string& fileName,
                                          const std::string& baseDir = "");
  utils::Status UploadFile(const std::string& knownFolderId, const std::string& packageFullName,
                           const std::string& path, const std::map<std::string, std::string>& files);
  utils::Result<std::string> GetCsrfString();
  utils::Status setCsrf();
  // The token of a "Set-Cookie" value: the text after its first "=", up to the next "=" or
  // ";", blanks trimmed.
  utils::Status setCsrfFrom(const std::string& cookie);

  // Calls nothing in the server uses; kept with the portal's interface.
  utils::Status GetSystemStat();
  utils::Status CheckPowerIsLow();
  utils::Status GetOsInfo();
  utils::Status SetMachineName(const std::string& name);
  utils::Status RemoveFile(const std::string& knownFolderId, const std::string& packageFullName,
                           const std::string& path, const std::string& fileName);

 private:
  utils::Status get();   // Get, body into RespData
  utils::Status post();  // Post, body into RespData
  void setParams(std::map<std::string, std::string> p);
};

// Stores the key read while pairing or adding the device at `ip` (first writer wins); a
// failure is logged and leaves the row to be pinned at its first contact.
void KeepPin(const std::string& ip, const std::string& pin);

}  // namespace management
