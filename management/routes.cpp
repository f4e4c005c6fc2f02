#include "management/routes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

#include "cons/cons.h"
#include "filesystem/meta/journal.h"
#include "management/appmgr.h"
#include "management/paths.h"
#include "management/pins.h"
#include "management/progress.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/localip.h"
#include "utils/log.h"
#include "utils/strings.h"
#include "web/context.h"

namespace management {

namespace {

using cons::STATUS_BAD_REQUEST;
using cons::STATUS_INTERNAL_ERROR;
using cons::STATUS_OK;
using cons::STATUS_UNKNOWN_ERROR;

// An empty string is blank too, since all_of over no characters is true. The unsigned char
// parameter keeps isspace defined for bytes above 127, as in UTF-8 text.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

void Ok(web::Context& c) { cons::WriteJson(c, STATUS_OK); }
void Code(web::Context& c, int code) { cons::WriteJson(c, code); }
// The message goes to the log only; the caller of the route gets just the code. Code is the
// variant for refusals that have no status to log.
void Fail(web::Context& c, int code, const utils::Status& st) {
  utils::LogError("{}", st.message());
  cons::WriteJson(c, code);
}

// A form value: the form-encoded body before the query; a multipart body is not read (only
// the upload route takes its inputs from one).
std::string Input(web::Context& c, std::string_view name) {
  return c.IsMultipart() ? c.Query(name) : c.FormValue(name);
}

// Reads the named inputs in order; answers 10400 for the first blank one.
bool Inputs(web::Context& c, std::initializer_list<std::pair<const char*, std::string*>> inputs) {
  // Stops at the first blank input, so the outputs after it keep their old values. On false the
  // reply is already written and the handler must return without writing another.
  for (auto& [name, out] : inputs) {
    *out = Input(c, name);
    if (Blank(*out)) {
      Code(c, STATUS_BAD_REQUEST);
      return false;
    }
  }
  return true;
}

// Borrows the list instead of copying it: the owner of the vector must live until the reply is
// encoded, and devices must be set, because JsonFields dereferences it unchecked.
struct DeviceList {
  size_t device_count = 0;
  const std::vector<Device>* devices = nullptr;
  template <class F>
  void JsonFields(F& f) const {
    f("device_count", device_count);
    f("devices", *devices);
  }
};

// ---------------------------------------------------------------------------------------
// Device routes

void ListDevicesService(web::Context& c) {
  AppMgr m;
  if (auto st = m.GetDevicesState(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  cons::WriteJsonData(c, STATUS_OK, DeviceList{m.Devices.List.size(), &m.Devices.List});
}

void ListDevicesDefaultService(web::Context& c) {
  Devices ds;
  if (auto st = ds.Get(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  // Replaces the status of each loaded device in this local list only; the change goes into the
  // reply and is not stored here.
  for (auto& d : ds.List) d.Status = kStatusConnecting;
  cons::WriteJsonData(c, STATUS_OK, ds.List);
}

// A client for a device that is not registered yet, with the installation's start-pair
// credentials.
utils::Status StartPairWith(const std::string& ip) {
  Sender s;
  s.IP = ip;
  s.Username = StartPairUser();
  s.Password = StartPairPassword();
  return s.StartPair();
}

void StartPairService(web::Context& c) {
  std::string ip;
  if (!Inputs(c, {{"ip", &ip}})) return;
  if (!StartPairWith(ip).ok()) return Code(c, STATUS_INTERNAL_ERROR);
  Ok(c);
}

void PairService(web::Context& c) {
  const std::pair<const char*, const char*> order[] = {
      {"ip", "ip is nil"}, {"pin", "pin is nil"}, {"username", "username"}, {"password", "password"}};
  std::string v[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = Input(c, order[i].first);
    if (Blank(v[i])) return cons::WriteJsonData(c, STATUS_BAD_REQUEST, std::string(order[i].second));
  }
  if (auto st = CheckCredentialSizes(v[2], v[3]); !st.ok())
    return cons::WriteJsonData(c, STATUS_BAD_REQUEST, st.message());
  Sender s;
  s.IP = v[0];
  s.Username = v[2];
  s.Password = v[3];
  if (auto st = s.Pair(v[1], v[2], v[3]); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void AddDevicesService(web::Context& c) {
  std::string ip, user, password;
  if (!Inputs(c, {{"ip", &ip}, {"username", &user}, {"password", &password}})) return;
  if (auto st = CheckCredentialSizes(user, password); !st.ok())
    return cons::WriteJsonData(c, STATUS_BAD_REQUEST, st.message());
  auto stored = StorePassword(password);
  if (!stored.ok()) return Fail(c, STATUS_INTERNAL_ERROR, stored.status());
  Sender s;
  s.IP = ip;
  s.Username = user;
  s.Password = password;
  if (auto st = s.GetMachineName(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  auto name = DecodeMachineName(s.RespData);
  if (!name.ok()) return Fail(c, STATUS_INTERNAL_ERROR, name.status());
  Device d;
  d.IP = ip;
  d.Username = user;
  d.Password = std::move(*stored);
  d.DeviceName = name->ComputerName;
  d.Status = kStatusEnabled;
  if (auto st = d.Insert(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  KeepPin(ip, s.Pin);
  Ok(c);
}

void ShutDownDeviceService(web::Context& c) {
  std::string id;
  if (!Inputs(c, {{"id", &id}})) return;
  AppMgr m;
  m.DeviceId = id;
  if (auto st = m.ShutDown(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void RestartDeviceService(web::Context& c) {
  std::string id;
  if (!Inputs(c, {{"id", &id}})) return;
  AppMgr m;
  m.DeviceId = id;
  if (auto st = m.Restart(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void DeleteDeviceService(web::Context& c) {
  std::string id;
  if (!Inputs(c, {{"id", &id}})) return;
  Device d;
  d.Id = ParseId(id);
  // The address's pin goes with its last row, so that the device can be paired again.
  auto ip = d.Address();
  if (!ip.ok()) return Fail(c, STATUS_INTERNAL_ERROR, ip.status());
  if (auto st = d.Delete(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  if (!ip->empty())
    if (auto st = DropPinIfUnused(*ip); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void ListAppsByIp(web::Context& c) {
  std::string id;
  if (!Inputs(c, {{"id", &id}})) return;
  AppMgr m;
  m.DeviceId = id;
  if (auto st = m.GetAppsStateByDeviceId(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  cons::WriteJsonData(c, STATUS_OK, m.Applications.List);
}

// More than a query: when the device is not paired, it starts pairing on the device and then
// answers false. If that start fails, the reply is an error code and not false.
void IsPairService(web::Context& c) {
  std::string ip;
  if (!Inputs(c, {{"ip", &ip}})) return;
  Device d;
  d.IP = ip;
  auto paired = d.IsPaired();
  if (!paired.ok()) return Fail(c, STATUS_INTERNAL_ERROR, paired.status());
  if (*paired) return cons::WriteJsonData(c, STATUS_OK, true);
  if (!StartPairWith(ip).ok()) return Code(c, STATUS_INTERNAL_ERROR);
  cons::WriteJsonData(c, STATUS_OK, false);
}

void LocalIpsService(web::Context& c) { cons::WriteJsonData(c, STATUS_OK, utils::GetAllLocalIp()); }

// ---------------------------------------------------------------------------------------
// Application routes

void ListAllAppsService(web::Context& c) {
  Applications apps;
  if (auto st = apps.Get(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  cons::WriteJsonData(c, STATUS_OK, apps.List);
}

void ShowProcessService(web::Context& c) { cons::WriteJsonData(c, STATUS_OK, deviceProcess.Read()); }

void ListDetail(web::Context& c) {
  std::string appId;
  if (!Inputs(c, {{"appId", &appId}})) return;
  AppMgr m;
  if (auto st = m.GetAppStateByAppId(ParseId(appId)); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  // The count is sent as a header because the body is the bare array, unlike ListDevicesService,
  // which wraps both in one object.
  c.SetHeader("deviceCount", std::to_string(m.Devices.List.size()));
  cons::WriteJsonData(c, STATUS_OK, m.Devices.List);
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size test must come first: for a suffix longer than s the unsigned subtraction would wrap
  // around to a huge position.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool HasSeparator(const std::string& s) {
  return s.find('/') != std::string::npos || s.find('\\') != std::string::npos;
}

void PackageFileError(web::Context& c) {
  cons::WriteJsonData(c, STATUS_BAD_REQUEST, std::string("package file error."));
}

// Copies an uploaded part into the package folder under its file name.
utils::Status WritePart(const web::FormFile& part, const std::string& dest) {
  auto src = utils::File::Open(part.path);
  if (!src.ok()) return src.status();
  // The result is tested only after the source is closed, so a failed write closes it as well.
  auto out = utils::WriteFile(dest, **src);
  (*src)->Close();
  if (!out.ok()) return out.status();
  (*out)->Close();
  return utils::OkStatus();
}

// Runs on each return of the upload, successful or not: the folder is only a staging place for the
// package.
struct RemoveDirOnExit {
  std::string path;
  ~RemoveDirOnExit() { RemoveAll(path); }
};

void UploadAppService(web::Context& c) {
  const web::FormFile* pkg = c.FormFile("package");
  if (!pkg) return Code(c, STATUS_BAD_REQUEST);
  const std::string fileName = pkg->filename;
  // The name becomes a folder and file name under the packages folder: one plain element.
  // Control characters would reach the catalogue, the cloud and the device's package manager.
  if (!EndsWith(fileName, ".appxbundle") || fileName.find('_') == std::string::npos || HasSeparator(fileName) ||
      HasControlChars(fileName))
    return cons::WriteJsonData(c, STATUS_BAD_REQUEST, std::string("package file error."));
  Application app;
  app.AppName = AppNameOf(fileName);
  app.Version = VersionOf(fileName);
  app.GzipName = app.AppName + "_" + app.Version;
  app.PackageName = fileName;

  const std::string folder = PackagesDir() + app.GzipName;
  // One level, and failing when it exists: two uploads of one package at once are kept apart.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    utils::LogError("mkdir {}: {}", folder, std::strerror(errno));
    return Code(c, STATUS_INTERNAL_ERROR);
  }
  RemoveDirOnExit cleanup{folder};
  if (auto st = WritePart(*pkg, folder + "/" + fileName); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);

  std::vector<Dependence> deps;
  const std::string countText = c.FormValue("dependency_count");
  if (!Blank(countText)) {
    int64_t n = 0;
    std::string_view digits = countText;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      utils::LogError("{}is not a num", countText);
      return cons::WriteJsonData(c, STATUS_INTERNAL_ERROR, countText + "is not a num");
    }
    for (int64_t j = 1; j <= n; ++j) {
      const std::string field = "dependency_" + std::to_string(j);
      const web::FormFile* dep = c.FormFile(field);
      if (!dep) {
        utils::LogError("{} is missing", field);
        return Code(c, STATUS_INTERNAL_ERROR);
      }
      if (!EndsWith(dep->filename, ".appx") || HasSeparator(dep->filename) || HasControlChars(dep->filename))
        return cons::WriteJsonData(c, STATUS_BAD_REQUEST, std::string("package file error."));
      if (auto st = WritePart(*dep, folder + "/" + dep->filename); !st.ok())
        return Fail(c, STATUS_INTERNAL_ERROR, st);
      deps.push_back(Dependence{dep->filename, 0});
    }
  }
  app.CreateTime = static_cast<int64_t>(std::time(nullptr));
  app.Dependence = deps;
  app.Meta = utils::JsonEncode(app);

  Application old;
  old.AppName = app.AppName;
  if (old.IsUpload()) {
    AppMgr m;
    if (auto st = m.DeleteApp(old.AppId); !st.ok()) return Fail(c, STATUS_UNKNOWN_ERROR, st);
  }
  if (auto st = app.Insert(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Application::StoreResult stored = app.StorePackage(folder);
  if (!stored.status.ok()) {
    // A row without its journal entry would wedge every later upload and delete of the name.
    if (!stored.journaled)
      if (auto st = app.Delete(); !st.ok()) utils::LogError("remove catalogue row of {}: {}", app.AppName, st.message());
    return Fail(c, stored.local ? STATUS_INTERNAL_ERROR : STATUS_UNKNOWN_ERROR, stored.status);
  }
  if (auto st = AppMgr::CommitApplicationToCloud(utils::JsonEncode(app, false, false, true)); !st.ok())
    return Fail(c, STATUS_UNKNOWN_ERROR, st);
  Ok(c);
}

void StartAppService(web::Context& c) {
  std::string id, rel;
  if (!Inputs(c, {{"id", &id}, {"PackageRelativeId", &rel}})) return;
  AppMgr m;
  m.DeviceId = id;
  if (auto st = m.StartApp(rel); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void StopAppService(web::Context& c) {
  std::string id, full;
  if (!Inputs(c, {{"id", &id}, {"PackageFullName", &full}})) return;
  AppMgr m;
  m.DeviceId = id;
  if (auto st = m.StopApp(full); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void UpdateAppService(web::Context& c) {
  std::string id, full, appName;
  if (!Inputs(c, {{"id", &id}, {"PackageFullName", &full}, {"appName", &appName}})) return;
  if (full.find('_') == std::string::npos) return Code(c, STATUS_BAD_REQUEST);
  Application check;
  check.AppName = appName;
  check.Version = VersionOf(full);
  if (auto st = check.CheckIsLatestVersion(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  if (check.IsLatestVersion) return Ok(c);

  Device d;
  d.Id = ParseId(id);
  if (auto st = d.Get(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  // The new package is found, fetched and rebuilt before anything changes on the device: a
  // failure up to here leaves the installed app as it was.
  Application latest;
  latest.AppName = appName;
  if (auto st = latest.FindLatestVersion(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  auto pkg = PreparePackage(latest);
  if (!pkg.ok()) return Fail(c, STATUS_INTERNAL_ERROR, pkg.status());
  Sender s;
  s.New(d);
  if (auto st = s.UninstallApp(full); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  if (auto st = SendPackage(**pkg, s); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  AppMgr m;
  m.DeviceId = id;
  if (auto st = m.PrepareInstalledApp(latest.AppId); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void UpdateAppByIdService(web::Context& c) {
  std::string appId;
  if (!Inputs(c, {{"appId", &appId}})) return;
  AppMgr m;
  if (auto st = m.GetAppStateByAppId(ParseId(appId)); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Application entry;
  entry.AppId = ParseId(appId);
  if (auto st = entry.GetById(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Application latest;
  latest.AppName = entry.AppName;
  if (auto st = latest.FindLatestVersion(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  // Rebuilt once for every device, and before any device loses its installed app.
  auto pkg = PreparePackage(latest);
  if (!pkg.ok()) return Fail(c, STATUS_INTERNAL_ERROR, pkg.status());
  m.UnistallOneAppBatch();
  AppMgr batch;
  batch.InstallOneAppBatch(latest.AppId, *pkg);
  Ok(c);
}

void RestartAppService(web::Context& c) {
  std::string id, full, rel;
  if (!Inputs(c, {{"id", &id}, {"PackageFullName", &full}, {"PackageRelativeId", &rel}})) return;
  Device d;
  d.Id = ParseId(id);
  if (auto st = d.Get(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Sender s;
  s.New(d);
  // Stopping goes by the full package name and starting by the relative id, hence the two inputs.
  // A failed stop ends the call before the start; "false" is the forceStop argument.
  if (auto st = s.StopModernApp(full, "false"); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  if (auto st = s.StartModernApp(rel); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  Ok(c);
}

void UninstallAppService(web::Context& c) {
  std::string id, full;
  if (!Inputs(c, {{"id", &id}, {"PackageFullName", &full}})) return;
  AppMgr m;
  // A failed uninstall is answered with the bad-request code, not with the internal error that the
  // start and stop routes give.
  if (auto st = m.UnistallApp(id, full); !st.ok()) return Fail(c, STATUS_BAD_REQUEST, st);
  Ok(c);
}

void InstallAppService(web::Context& c) {
  // Comes before the inputs are checked, so even a refused request clears the previous progress,
  // including its "OK". After a failure the text stays at the last stage reached until the next
  // reset.
  deviceProcess.Reset();
  // Read without Inputs, so that stage 1 is counted before the blank check.
  std::string deviceId = Input(c, "device_id"), appId = Input(c, "app_id");
  deviceProcess.Write();  // stage 1: the form is read
  if (Blank(deviceId) || Blank(appId)) return Code(c, STATUS_BAD_REQUEST);
  Device d;
  d.Id = ParseId(deviceId);
  if (auto st = d.Get(); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  AppMgr installer;
  installer.Device = d;
  if (auto st = installer.InstallOneApp(ParseId(appId)); !st.ok()) return Fail(c, STATUS_INTERNAL_ERROR, st);
  deviceProcess.Write();  // stage 2: installed
  AppMgr prep;
  prep.DeviceId = deviceId;
  // Three of the nine stages are written in this handler, so the callback has to run six times for
  // the count to reach 9 (2 + 6 + 1). Adding or dropping a stage means changing the total of Reset
  // as well.
  if (auto st = prep.PrepareInstalledApp(ParseId(appId), [] { deviceProcess.Write(); }); !st.ok())
    return Fail(c, STATUS_INTERNAL_ERROR, st);
  deviceProcess.Write();  // stage 9: complete
  // Needed after the last stage: nine of nine alone would read "100" and not "OK".
  deviceProcess.Finish();
  Ok(c);
}

void DeleteAppService(web::Context& c) {
  std::string id;
  if (!Inputs(c, {{"id", &id}})) return;
  Application app;
  app.AppId = ParseId(id);
  if (auto st = app.GetById(); !st.ok()) return Fail(c, STATUS_UNKNOWN_ERROR, st);
  AppMgr m;  // DeleteApp looks the journal entry up (a row left without one is removed alone)
  if (auto st = m.DeleteApp(app.AppId); !st.ok()) return Fail(c, STATUS_UNKNOWN_ERROR, st);
  Ok(c);
}

void ChangeConfigService(web::Context& c) {
  std::string deviceId, full, ip;
  if (!Inputs(c, {{"device_id", &deviceId}, {"packagefullname", &full}, {"ip", &ip}})) return;
  if (HasControlChars(full)) return PackageFileError(c);
  // The address becomes a line of the app's "config.ini": a dotted quad and nothing else.
  const std::string addr(utils::TrimSpace(ip));
  if (!utils::ValidIP4(addr)) return cons::WriteJsonData(c, STATUS_BAD_REQUEST, std::string("ip is not an IPv4 address"));
  AppMgr m;
  m.DeviceId = deviceId;
  if (auto st = m.Configure(full, addr); !st.ok()) return Fail(c, STATUS_UNKNOWN_ERROR, st);
  Ok(c);
}

void CheckConfigService(web::Context& c) {
  std::string deviceId, full;
  if (!Inputs(c, {{"device_id", &deviceId}, {"packagefullname", &full}})) return;
  if (HasControlChars(full)) return PackageFileError(c);
  AppMgr m;
  m.DeviceId = deviceId;
  auto holds = m.CheckConfigure(full);
  if (!holds.ok()) return Fail(c, STATUS_UNKNOWN_ERROR, holds.status());
  cons::WriteJsonData(c, STATUS_OK, *holds);
}

}  // namespace

void ManageMentRouters(web::RouteGroup& g) {
  g.GET("/device/list", ListDevicesService);
  g.GET("/device/listDefault", ListDevicesDefaultService);
  g.POST("/device/startPair", StartPairService);
  g.POST("/device/pair", PairService);
  g.POST("/device/add", AddDevicesService);
  g.POST("/device/shutdown", ShutDownDeviceService);
  g.POST("/device/restart", RestartDeviceService);
  g.POST("/device/delete", DeleteDeviceService);
  // Takes the device's id, not an address, in spite of its path.
  g.POST("/device/listAppsByIp", ListAppsByIp);
  g.POST("/device/isPair", IsPairService);
  g.GET("/device/localIps", LocalIpsService);
  g.GET("/application/list", ListAllAppsService);
  g.GET("/application/installProcess", ShowProcessService);
  g.POST("/application/listDetail", ListDetail);
  g.POST("/application/upload", UploadAppService);
  g.POST("/application/start", StartAppService);
  g.POST("/application/stop", StopAppService);
  g.POST("/application/update", UpdateAppService);
  g.POST("/application/updateById", UpdateAppByIdService);
  g.POST("/application/restart", RestartAppService);
  g.POST("/application/uninstall", UninstallAppService);
  g.POST("/application/install", InstallAppService);
  g.POST("/application/delete", DeleteAppService);
  g.POST("/application/configure", ChangeConfigService);
  g.POST("/application/checkConfigure", CheckConfigService);
}

}  // namespace management
