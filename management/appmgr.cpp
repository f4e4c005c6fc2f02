#include "management/appmgr.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "filesystem/meta/journal.h"
#include "management/jsonci.h"
#include "management/paths.h"
#include "management/pins.h"
#include "management/store.h"
#include "management/tasks.h"
#include "utils/localip.h"
#include "utils/log.h"
#include "utils/webpage.h"
#include "utils/zip.h"

namespace management {

namespace {

// Lives in the unnamed namespace, so it does not clash with the type of the same name in
// application.cpp. Here it removes whole work folders.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) RemoveAll(path);
  }
};

// The result is a view into the caller's text and is valid only as long as that text lives. A
// blank text gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Lines of a text, each with its own "\n" (the last may lack it).
std::vector<std::string> Lines(const std::string& text) {
  // "a\r\nb" gives "a\r\n" and "b". As the line ends stay in place, joining the pieces restores
  // the text exactly, which RewriteConfig relies on for the lines it does not change.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

utils::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::Status::Errorf("open {}: no such file", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A text field of a decoded package record; missing or not a text is a failure.
utils::Result<std::string> TextField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return utils::Status::Errorf("{} is not a text in the app detail", key);
  return it->get<std::string>();
}

// Checks for an object up front, so that TextField can look up keys in the result without testing
// its kind again.
utils::Result<nlohmann::json> DetailObject(const std::string& detail) {
  auto j = jsonci::Parse(detail);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return utils::Status::Error("app detail is not a JSON object");
  return j;
}

// A cloud call of device management: POST to the meta server with the token.
utils::Status CloudPost(const std::string& path, const std::string& contentType, std::string body,
                        const char* failure) {
  utils::WebPage wp;
  wp.Url = config::CONFIGS.ZorvCloud.MetaServer + path;
  wp.Method = "POST";
  wp.SetHeader("xtoken", config::CONFIGS.ZorvCloud.XToken);
  wp.BodyType = contentType;
  wp.Body = std::make_shared<utils::StringReader>(std::move(body));
  if (auto st = wp.DoRequest(); !st.ok()) return st;
  // The failure text is a format string with one "{}" that takes the status code. It arrives as a
  // parameter, not a constant, hence fmt::runtime. A 404 for a journal removal reads "journal
  // delete failed, cloud return status: 404"; a request that got no answer returns its own status
  // above.
  if (wp.StatusCode >= 300) return utils::Status::Error(fmt::format(fmt::runtime(failure), wp.StatusCode));
  return utils::OkStatus();
}

std::string FormEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 stay in the range isalnum accepts and give valid indexes
  // into the hex digits. A "/" is 47: 47 >> 4 is 2 and 47 & 15 is 15, which makes "%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Zero stands for a text that is not a whole number: "12" and "+12" give 12, while "12a", an empty
// text and a value beyond 64 bits give 0. The plus sign is cut off by hand because from_chars does
// not accept it.
int64_t ParseId(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

// Reads the record anew on each call and leaves the member Device alone. A DeviceId that is no
// number is looked up as id 0.
utils::Result<management::Device> AppMgr::loadDevice() const {
  management::Device d;
  d.Id = ParseId(DeviceId);
  if (auto st = d.Get(); !st.ok()) return st;
  return d;
}

// ---------------------------------------------------------------------------------------
// Probes

namespace {
void ProbeOne(management::Device& row);
}  // namespace

utils::Status AppMgr::GetDevicesState() {
  management::Devices all;
  if (auto st = all.Get(); !st.ok()) return st;
  ForEachDevice(all.List.size(), [&all](size_t i) {
    // Each task writes only its own list element.
    management::Device& row = all.List[i];
    GuardedTask("probe", row.IP, [&] { ProbeOne(row); }, [&] { row.Status = kStatusNotOnline; });
  });
  all.Sort();
  Devices = std::move(all);
  return utils::OkStatus();
}

namespace {
void ProbeOne(management::Device& row) {
  management::Device d;
  d.Id = row.Id;
  if (auto st = d.Get(); !st.ok()) {
    utils::LogError("load device {}: {}", d.Id, st.message());
    return;
  }
  Sender s;
  s.New(d);
  utils::Status st = s.GetBatteryState();
  if (st.ok())
    row.Status = kStatusOnline;
  else if (s.RespCode == "401")
    row.Status = kStatusConnectionFailed;
  else
    row.Status = kStatusNotOnline;
  // A refused key is logged once per change of the address's pin state, not on every probe.
  if (IsPinRefusal(st))
    NotePinState(d.IP, "refused " + st.message(), st.message());
  else if (!s.Pin.empty() && st.ok())
    NotePinState(d.IP, "pinned " + s.Pin, "");
}
}  // namespace

// Narrows Devices to those that answered the battery probe, in the order GetDevicesState sorted
// them. The offline ones are gone from the member afterwards.
utils::Status AppMgr::GetOnlineDeivces() {
  if (auto st = GetDevicesState(); !st.ok()) return st;
  management::Devices online;
  for (auto& d : Devices.List)
    if (d.Status == kStatusOnline) online.List.push_back(d);
  Devices = std::move(online);
  return utils::OkStatus();
}

utils::Status AppMgr::ShutDown() {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  Sender s;
  s.New(*d);
  return s.ShutDown();
}

utils::Status AppMgr::Restart() {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  Sender s;
  s.New(*d);
  return s.Restart();
}

// ---------------------------------------------------------------------------------------
// App operations

PreparedPackage::~PreparedPackage() {
  if (!work.empty()) RemoveAll(work);
}

namespace {

utils::Result<SharedPackage> BuildPackage(const Application& app) {
  // A folder of its own: nothing else writes to the archive or the unpacked package.
  auto work = NewWorkDir("install");
  if (!work.ok()) return work.status();
  auto pkg = std::make_shared<PreparedPackage>();
  pkg->work = *work;
  pkg->packageName = app.PackageName;
  const std::string archive = pkg->work + app.ArchiveName();
  Application entry = app;
  if (auto st = entry.DownloadTo(archive); !st.ok()) return st;
  std::string dest = pkg->work;
  dest.pop_back();  // archive entries begin with "/"
  if (auto st = utils::DeCompress(archive, dest); !st.ok()) return st;
  RemoveAll(archive);  // unpacked: only the parts stay
  const std::string folder = pkg->work + app.GzipName + "/";
  pkg->files[app.PackageName] = folder + app.PackageName;
  if (!app.Dependence.IsNull())
    for (const auto& d : app.Dependence.Items()) pkg->files[d.Name] = folder + d.Name;
  return SharedPackage(std::move(pkg));
}

}  // namespace

utils::Result<SharedPackage> PreparePackage(const Application& app) {
  // Requests that install one entry at the same time share its package while any of them holds
  // it, so that concurrent installs rebuild it once (one block stream, one scratch folder).
  static std::mutex mu;
  static auto* live = new std::map<int64_t, std::weak_ptr<const PreparedPackage>>;
  static auto* building = new std::map<int64_t, std::shared_ptr<std::mutex>>;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto held = (*live)[app.AppId].lock()) return held;
    auto& g = (*building)[app.AppId];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  std::lock_guard<std::mutex> one(*gate);  // one build of an entry at a time
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto held = (*live)[app.AppId].lock()) return held;
  }
  auto built = BuildPackage(app);
  if (!built.ok()) return built;
  std::lock_guard<std::mutex> l(mu);
  (*live)[app.AppId] = *built;
  return built;
}

utils::Status SendPackage(const PreparedPackage& pkg, Sender& client) {
  return client.InstallApp(pkg.files, pkg.packageName);
}

utils::Status InstallEntry(const Application& app, Sender& client) {
  auto pkg = PreparePackage(app);
  if (!pkg.ok()) return pkg.status();
  return SendPackage(**pkg, client);
}

// Works on the member Device, not on DeviceId, so the caller sets Device first, as
// InstallOneAppBatch does. Waiting for the install to end is the job of PrepareInstalledApp, which
// goes by DeviceId.
utils::Status AppMgr::InstallOneApp(int64_t appId) {
  Application app;
  app.AppId = appId;
  if (auto st = app.GetById(); !st.ok()) return st;
  Sender s;
  s.New(Device);
  return InstallEntry(app, s);
}

utils::Status AppMgr::InstallOneApp(const PreparedPackage& pkg) {
  Sender s;
  s.New(Device);
  return SendPackage(pkg, s);
}

utils::Status AppMgr::PrepareInstalledApp(int64_t appId, const std::function<void()>& onStep) {
  auto step = [&] {
    if (onStep) onStep();
  };
  const InstallWait wait = GetInstallWait();
  std::string state = CheckInstallState();
  if (state.empty()) return utils::Status::Errorf("get install code  error : {} error", appId);
  std::string ip = "id " + DeviceId;  // named in the errors of the waits
  if (auto d = loadDevice(); d.ok()) ip = d->IP;
  for (int round = 0; state == "204"; ++round) {
    if (round >= wait.stateRounds)
      return utils::Status::Errorf(
          "install of app {} on device {}: the package state still answers 204 after {} checks {} ms apart "
          "(device_install_state_wait)",
          appId, ip, round, wait.period.count());
    std::this_thread::sleep_for(wait.period);
    state = CheckInstallState();
    std::printf("install code %s\n", state.c_str());
    std::fflush(stdout);
  }
  step();  // stage: the install has ended

  if (auto st = GetAppsStateByDeviceId(); !st.ok()) return st;
  auto entry = std::find_if(Applications.List.begin(), Applications.List.end(),
                            [&](const Application& a) { return a.AppId == appId; });
  if (entry == Applications.List.end()) return utils::OkStatus();
  auto detail = DetailObject(entry->Detail);
  if (!detail.ok()) return detail.status();
  step();  // stage: the package's details are read

  auto relId = TextField(*detail, "PackageRelativeId");
  if (!relId.ok()) return relId.status();
  if (auto st = StartApp(*relId); !st.ok()) return st;
  step();  // stage: the app runs

  auto fullName = TextField(*detail, "PackageFullName");
  if (!fullName.ok()) return fullName.status();
  for (int round = 0;; ++round) {
    if (round >= wait.configRounds)
      return utils::Status::Errorf(
          "install of app {} on device {}: {} of {} not found after {} checks {} ms apart (device_config_ini_wait)",
          appId, ip, kConfigFile, *fullName, round, wait.period.count());
    auto exists = CheckFileExists(kConfigFolder, *fullName, kConfigPath, kConfigFile);
    if (!exists.ok()) return exists.status();
    std::printf("config status. %s\n", *exists ? "true" : "false");
    std::fflush(stdout);
    std::this_thread::sleep_for(wait.period);
    if (*exists) break;
  }
  step();  // stage: config.ini exists

  if (auto st = Configure(*fullName, utils::GetLocalIP()); !st.ok()) return st;
  step();  // stage: config.ini rewritten

  if (auto st = StopApp(*fullName); !st.ok()) return st;
  step();  // stage: the app is stopped
  return utils::OkStatus();
}

void AppMgr::InstallOneAppBatch(int64_t appId) {
  Application app;
  app.AppId = appId;
  if (auto st = app.GetById(); !st.ok()) {
    utils::LogError("install app {}: {}", appId, st.message());
    return;
  }
  auto pkg = PreparePackage(app);
  if (!pkg.ok()) {
    utils::LogError("install app {}: {}", appId, pkg.message());
    return;
  }
  InstallOneAppBatch(appId, *pkg);
}

void AppMgr::InstallOneAppBatch(int64_t appId, const SharedPackage& pkg) {
  AppMgr probe;
  if (!probe.GetOnlineDeivces().ok()) return;
  const auto& list = probe.Devices.List;
  ForEachDevice(list.size(), [&list, appId, &pkg](size_t i) {
    const int64_t id = list[i].Id;  // each task loads its own copy: tasks share no device record
    const std::string& ip = list[i].IP;
    utils::LogDebug("start to install appid[{}] to device [{}]", appId, list[i].DeviceName);
    GuardedTask(
        "install app " + std::to_string(appId), ip,
        [&] {
          management::Device d;
          d.Id = id;
          if (auto st = d.Get(); !st.ok()) {
            utils::LogError("install app {} on device {} ({}): {}", appId, id, ip, st.message());
            return;
          }
          AppMgr m;
          m.Device = d;
          if (auto st = m.InstallOneApp(*pkg); !st.ok())
            utils::LogError("install app {} on device {} ({}): {}", appId, id, ip, st.message());
        },
        [] {});
  });
}

// The target comes from the argument; DeviceId and Device are not used, which lets the batch call
// it on an empty manager.
utils::Status AppMgr::UnistallApp(const std::string& deviceId, const std::string& packageFullName) {
  management::Device d;
  d.Id = ParseId(deviceId);
  if (auto st = d.Get(); !st.ok()) return st;
  Sender s;
  s.New(d);
  return s.UninstallApp(packageFullName);
}

namespace {
void UninstallFrom(const management::Device& dev) {
  if (dev.Info.AppState == kStateNotInstalled) return;
  auto detail = DetailObject(dev.Info.AppDetail);
  if (!detail.ok()) {
    utils::LogError("uninstall from device {} ({}): app detail: {}", dev.Id, dev.IP, detail.message());
    return;
  }
  auto fullName = TextField(*detail, "PackageFullName");
  if (!fullName.ok()) {
    utils::LogError("uninstall from device {} ({}): {}", dev.Id, dev.IP, fullName.message());
    return;
  }
  AppMgr m;
  if (auto st = m.UnistallApp(std::to_string(dev.Id), *fullName); !st.ok())
    utils::LogError("uninstall {} from device {} ({}): {}", *fullName, dev.Id, dev.IP, st.message());
}
}  // namespace

void AppMgr::UnistallOneAppBatch() {
  const auto& list = Devices.List;
  ForEachDevice(list.size(), [&list](size_t i) {
    const management::Device& dev = list[i];
    GuardedTask("uninstall", dev.IP, [&] { UninstallFrom(dev); }, [] {});
  });
}

// PrepareInstalledApp passes the PackageRelativeId here, not the full name.
utils::Status AppMgr::StartApp(const std::string& packageName) {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  Sender s;
  s.New(*d);
  return s.StartModernApp(packageName);
}

// Takes the PackageFullName, unlike StartApp.
utils::Status AppMgr::StopApp(const std::string& packageName) {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  Sender s;
  s.New(*d);
  return s.StopModernApp(packageName, "false");
}

// Returns the device's answer as text. Load and request failures both become an empty text, so the
// caller cannot tell them apart.
std::string AppMgr::CheckInstallState() {
  auto d = loadDevice();
  if (!d.ok()) return "";
  Sender s;
  s.New(*d);
  if (!s.GrabAppsStat().ok()) return "";
  return s.RespData;
}

// Starts from the catalogue with each entry at "Not Installed" and raises states from two device
// lists, matching by app name, so all rows of one app get the same state. Packages on the device
// that the catalogue lacks are ignored. Applications is replaced at the very end; an error on the
// way leaves the earlier list.
utils::Status AppMgr::GetAppsStateByDeviceId() {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  Sender s;
  s.New(*d);
  management::Applications apps;
  if (auto st = apps.Get(); !st.ok()) return st;
  if (auto st = s.ListRunningProcesses(); !st.ok()) return st;
  // Decoded before ListApps is sent, because both answers arrive in the same RespData.
  auto procs = DecodeProcesses(s.RespData);
  if (!procs.ok()) return procs.status();
  std::vector<std::string> running;
  for (const auto& p : procs->List) {
    if (!p.IsRunning) continue;
    for (auto& a : apps.List)
      if (a.AppName == p.AppName) a.State = kStateRunning;
    running.push_back(p.AppName);
  }
  if (auto st = s.ListApps(); !st.ok()) return st;
  auto installed = DecodeApp(s.RespData);
  if (!installed.ok()) return installed.status();
  for (const auto& p : installed->InstalledPackages) {
    for (auto& a : apps.List) {
      if (a.AppName != p.Name) continue;
      a.Detail = utils::JsonEncode(p);
      // From here on Version is what the device has installed, no longer the version of the
      // catalogue row.
      a.Version = p.Version.Text();
      // A running app is in the installed list too; without this test it would drop from running
      // back to installed.
      if (std::find(running.begin(), running.end(), a.AppName) == running.end()) a.State = kStateInstalled;
    }
  }
  apps.Sort();
  Applications = std::move(apps);
  return utils::OkStatus();
}

utils::Status AppMgr::GetAppStateByAppId(int64_t appId) {
  if (auto st = GetOnlineDeivces(); !st.ok()) return st;
  ForEachDevice(Devices.List.size(), [this, appId](size_t i) {
    // Each task writes only the Info of its own list element.
    management::Device& row = Devices.List[i];
    GuardedTask(
        "app states", row.IP,
        [&] {
          AppMgr m;
          m.DeviceId = std::to_string(row.Id);
          if (auto st = m.GetAppsStateByDeviceId(); !st.ok()) {
            utils::LogError("app states of device {} ({}): {}", m.DeviceId, row.IP, st.message());
            return;
          }
          for (const auto& a : m.Applications.List) {
            if (a.AppId != appId) continue;
            auto& info = row.Info;
            info.AppName = a.AppName;
            info.AppState = a.State;
            info.AppDetail = a.Detail;
            info.AppVersion = a.Version;
          }
        },
        [] {});
  });
  return utils::OkStatus();
}

// ---------------------------------------------------------------------------------------
// Files and configuration

utils::Result<std::vector<std::string>> AppMgr::getKnownFolders() {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  // Kept in the member on purpose of the callers: downloadFile and, after it, uploadFile build
  // their Sender from Device.
  Device = *d;
  Sender s;
  s.New(Device);
  if (auto st = s.GetKnownFolders(); !st.ok()) return st;
  auto folders = DecodeToplevelFolders(s.RespData);
  if (!folders.ok()) return folders.status();
  return folders->KnownFolders;
}

// Returns the path of the local copy inside workDir. The caller owns that folder and must keep it
// until it has finished with the file.
utils::Result<std::string> AppMgr::downloadFile(const std::string& knownfolderid, const std::string& packagefullname,
                                                const std::string& confiPath, const std::string& workDir) {
  // The name must be a single path element; anything else is refused before the device is
  // contacted.
  if (!IsPlainPathElement(packagefullname))
    return utils::Status::Errorf("invalid package full name {:?}", packagefullname);
  // Has to run before the Sender is built, as it loads Device from DeviceId. Both callers ask for
  // kConfigFolder, the folder looked up in the answer.
  auto folders = getKnownFolders();
  if (!folders.ok()) return folders.status();
  if (std::find(folders->begin(), folders->end(), kConfigFolder) == folders->end())
    return utils::Status::Error("LocalAppData not exist.");
  Sender s;
  s.New(Device);
  return s.DownloadFile(knownfolderid, packagefullname, confiPath, kConfigFile, workDir);
}

utils::Result<bool> AppMgr::CheckFileExists(const std::string& knownfolderid, const std::string& packagefullname,
                                            const std::string& path, const std::string& fileName) {
  auto d = loadDevice();
  if (!d.ok()) return d.status();
  Sender s;
  s.New(*d);
  return s.CheckFileExists(knownfolderid, packagefullname, path, fileName);
}

// Uses Device as it stands and does not load it; in Configure the preceding downloadFile has done
// so.
utils::Status AppMgr::uploadFile(const std::string& knownfolderid, const std::string& packagefullname,
                                 const std::string& confiPath, const std::map<std::string, std::string>& files) {
  Sender s;
  s.New(Device);
  return s.UploadFile(knownfolderid, packagefullname, confiPath, files);
}

// True when each line starting with one of the two keys carries addr; a text with neither key is
// also true. "Server_Url = host \r\n" is cut after the "=", loses its line end and its spaces, and
// compares as "host".
bool ConfigHolds(const std::string& text, const std::string& addr) {
  for (const std::string& line : Lines(text)) {
    std::string_view t = TrimSpace(line);
    if (!StartsWith(t, "Server_Url") && !StartsWith(t, "Share_Anchor_Url")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    size_t next = line.find('=', eq + 1);
    // The value stops at a second "=": in "a=b=c" eq is 1 and next is 3, so substr(2, 1) gives
    // "b".
    std::string value = line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
    for (size_t p; (p = value.find("\r\n")) != std::string::npos;) value.erase(p, 2);
    value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
    if (value != addr) return false;
  }
  return true;
}

// Replaces the whole line, indentation included: "\tServer_Url=old\r\n" becomes "Server_Url = new
// \r\n". Other lines pass through byte for byte, a missing key is not added, and a second run with
// the same ip changes nothing.
std::string RewriteConfig(const std::string& text, const std::string& ip) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    std::string_view t = TrimSpace(line);
    if (StartsWith(t, "Server_Url"))
      out += "Server_Url = " + ip + " \r\n";
    else if (StartsWith(t, "Share_Anchor_Url"))
      out += "Share_Anchor_Url = " + ip + " \r\n";
    else
      out += line;
  }
  return out;
}

// False means the file was read and holds another address; a file that could not be fetched or
// read is an error instead. The address compared is this machine's own, the one
// PrepareInstalledApp writes.
utils::Result<bool> AppMgr::CheckConfigure(const std::string& packagefullname) {
  // A local copy of its own, removed when the check ends, so that concurrent operations on
  // one package never read each other's copy.
  auto work = NewWorkDir("config");
  if (!work.ok()) return work.status();
  RemoveOnExit cleanup{*work};
  auto local = downloadFile(kConfigFolder, packagefullname, kConfigPath, *work);
  if (!local.ok()) return local.status();
  auto text = ReadText(*local);
  if (!text.ok()) return text.status();
  return ConfigHolds(*text, utils::GetLocalIP());
}

// Fetches the file, rewrites the local copy and sends it back under the same name. The device's
// copy stays as it was until the final upload, so an earlier failure changes nothing there.
utils::Status AppMgr::Configure(const std::string& packagefullname, const std::string& ip) {
  auto work = NewWorkDir("config");
  if (!work.ok()) return work.status();
  RemoveOnExit cleanup{*work};
  auto local = downloadFile(kConfigFolder, packagefullname, kConfigPath, *work);
  if (!local.ok()) return local.status();
  auto text = ReadText(*local);
  if (!text.ok()) return text.status();
  {
    std::ofstream out(*local, std::ios::binary | std::ios::trunc);
    std::string rewritten = RewriteConfig(*text, ip);
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
    out.close();
    // One test covers opening, writing and closing, as a stream keeps its failed state. It stands
    // before the upload so that a truncated file is not sent.
    if (!out) return utils::Status::Errorf("write {}: failed", *local);
  }
  // The work folder is removed after this call has returned, so the file is still there while it
  // is being sent.
  return uploadFile(kConfigFolder, packagefullname, kConfigPath, {{kConfigFile, *local}});
}

// ---------------------------------------------------------------------------------------
// Catalogue removal and cloud

utils::Status AppMgr::DeleteApp(int64_t appId) {
  Application app;
  app.AppId = appId;
  if (auto st = app.GetById(); !st.ok()) return st;
  meta::BizFileJournal j;
  j.FileName = app.ArchiveName();
  if (auto st = j.GetByFileName(); !st.ok()) {
    if (!drivers::IsNoRows(st)) return st;
    // A row an upload left without its journal entry (its package was never stored, nor
    // committed to the cloud): only the row goes.
    utils::LogWarn("catalogue entry {} of app {} has no journal entry {}; removing the entry", appId, app.AppName,
                   j.FileName);
    return app.Delete();
  }
  if (auto st = DeleteApplicationFromCloud(appId); !st.ok()) return st;
  if (auto st = DeleteJournalFileFromCloud(j.FileId); !st.ok()) return st;
  if (auto st = app.Delete(); !st.ok()) return st;
  meta::BizFileJournal again;
  again.FileName = app.ArchiveName();
  if (auto st = again.GetByFileName(); !st.ok()) return st;
  return store::Delete(again);
}

// The text is sent unchanged as the JSON body, so it must already be valid JSON.
utils::Status AppMgr::CommitApplicationToCloud(const std::string& meta) {
  return CloudPost("/portal/application/commit", "application/json", meta,
                   "application commit failed, cloud return status: {}");
}

utils::Status AppMgr::DeleteApplicationFromCloud(int64_t applicationId) {
  return CloudPost("/portal/application/delete", "application/x-www-form-urlencoded",
                   "applicationId=" + std::to_string(applicationId),
                   "application delete failed, cloud return status: {}");
}

utils::Status AppMgr::DeleteJournalFileFromCloud(const std::string& journalFileId) {
  // The id is free text and is escaped, since a "&" or "=" in it would break the form body; the
  // numeric id in DeleteApplicationFromCloud needs no escaping.
  return CloudPost("/file/delete", "application/x-www-form-urlencoded", "fileIds=" + FormEscape(journalFileId),
                   "journal delete failed, cloud return status: {}");
}

}  // namespace management
