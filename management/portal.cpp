#include "management/portal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "management/jsonci.h"
#include "management/paths.h"
#include "management/pins.h"
#include "utils/codec.h"
#include "utils/localip.h"
#include "utils/log.h"
#include "utils/strings.h"

namespace management {

#define ZORV_PIN_TRY(expr)      \
  do {                          \
    utils::Status _st = (expr); \
    if (!_st.ok()) return _st;  \
  } while (0)

namespace {

// Applies to posts and deletes, and to a Get whose RequestTimeOut is not set; uploads do not use
// it.
constexpr std::chrono::seconds kCallTimeout{15};
constexpr std::chrono::seconds kShortReadTimeout{5};

std::mutex g_portMu;
PortalPortResolver g_port;


std::chrono::milliseconds Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// The test-only port map of the environment: "127.0.0.9=40001,127.0.0.10=40002" lets an end-to-
// end run reach fake portals on loopback ports without root. Installations never set it.
const std::map<std::string, uint16_t>& EnvPortMap() {
  static const std::map<std::string, uint16_t>* map = [] {
    auto* m = new std::map<std::string, uint16_t>;
    const char* v = std::getenv(kTestPortalPortsEnv);
    std::string_view rest = v ? v : "";
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        unsigned port = 0;
        auto r = std::from_chars(item.data() + eq + 1, item.data() + item.size(), port);
        if (r.ec == std::errc() && port > 0 && port < 65536) (*m)[std::string(item.substr(0, eq))] = uint16_t(port);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return m;
  }();
  return *map;
}

uint16_t PortalPort(const std::string& ip) {
  {
    std::lock_guard<std::mutex> l(g_portMu);
    if (g_port) return g_port(ip);
  }
  const auto& env = EnvPortMap();
  auto it = env.find(ip);
  return it == env.end() ? 0 : it->second;
}

// Hands back the previous resolver so that a caller can put it back later; an empty one restores
// the default port.
PortalPortResolver SetPortalPortResolver(PortalPortResolver r) {
  std::lock_guard<std::mutex> l(g_portMu);
  PortalPortResolver old = std::move(g_port);
  g_port = std::move(r);
  return old;
}

// ---------------------------------------------------------------------------------------
// DeviceManager

bool DeviceManager::validate() const {
  // Api must start with a slash because url appends it directly to the host or port; without it
  // the two would run together.
  return !Username.empty() && !Password.empty() && utils::ValidIP4(IP) && !Api.empty() && Api.front() == '/';
}

// Builds the query without the leading question mark. With IsBasicEncode set, values but not keys
// are Base64-encoded first: appid "App" becomes "appid=QXBw". Escaping comes last because Base64
// text can hold plus, slash and equals signs, which have a meaning of their own in a query.
std::string DeviceManager::query() const {
  std::string q;
  for (const auto& [k, v] : Param) {  // std::map: keys in ascending byte order
    if (!q.empty()) q += '&';
    q += utils::QueryEscape(k);
    q += '=';
    q += utils::QueryEscape(IsBasicEncode ? utils::Base64Encode(v) : v);
  }
  return q;
}

std::string DeviceManager::url(bool alwaysQuery) const {
  std::string u = "https://" + IP;
  if (uint16_t port = PortalPort(IP); port != 0) u += ":" + std::to_string(port);
  u += Api;
  std::string q = query();
  if (!q.empty() || alwaysQuery) u += "?" + q;
  return u;
}

namespace {

utils::Status ValidateError(const DeviceManager& m) {
  return utils::Status::Errorf("validate devicemanager: {} error", m.IP + m.Api);
}

void Prepare(const DeviceManager& m, utils::WebPage& wp, const std::string& method, bool withCsrf,
             std::chrono::nanoseconds timeout) {
  wp.Method = method;
  wp.User = m.Username;
  wp.Password = m.Password;
  wp.InsecureSkipVerify = true;  // device portals present self-signed certificates
  wp.PinnedPublicKey = m.Pin;    // ... whose key was pinned when the device was paired
  wp.Timeout = Ms(timeout);
  if (withCsrf && !m.Csrf.empty()) wp.SetHeader("x-csrf-token", m.Csrf);
}

// A sending error names the address; its query may carry the credentials being set up on a
// device (pairing), so the query is left out of every error text.
utils::Status Redacted(const utils::Status& st, const std::string& url) {
  // Cuts at the first question mark, so "/api/x?pin=1" is reported as "/api/x"; a URL without a
  // query needs no change.
  size_t q = url.find('?');
  if (st.ok() || q == std::string::npos) return st;
  std::string msg = st.message();
  const std::string bare = url.substr(0, q);
  // The text may quote the URL more than once. Each replacement is shorter than what it replaces,
  // so the loop ends.
  for (size_t p; (p = msg.find(url)) != std::string::npos;) msg.replace(p, url.size(), bare);
  return utils::Status::Error(std::move(msg));
}

}  // namespace

utils::Status DeviceManager::pinForRequest() {
  if (!Pin.empty() || !drivers::SQLDB) return utils::OkStatus();  // no store: request-layer tests
  auto stored = StoredPin(IP);
  if (!stored.ok()) return utils::Status::Errorf("pin of device {}: {}", IP, stored.message());
  if (!stored->empty()) {
    Pin = *stored;
    return utils::OkStatus();
  }
  if (SkipPinRead) return utils::OkStatus();
  auto read = ReadPortalPin(IP);
  if (!read.ok()) return utils::Status::Errorf("{} (before {}{})", read.message(), IP, Api);
  if (!Registered) {  // pairing or adding: stored with the new row
    Pin = *read;
    return utils::OkStatus();
  }
  auto held = RecordPin(IP, *read);
  if (!held.ok()) return utils::Status::Errorf("pin of device {}: {}", IP, held.message());
  Pin = *held;
  NotePinState(IP, "pinned " + Pin,
               fmt::format("device {}: no pin stored; its portal key {} is pinned from this first contact on", IP,
                           Pin));
  return utils::OkStatus();
}

utils::Status DeviceManager::sendError(const utils::Status& st, const std::string& url) const {
  if (IsPinMismatch(st)) {
    auto presented = ReadPortalPin(IP);
    return PinMismatchError(IP, Pin, presented.ok() ? *presented : "");
  }
  return Redacted(st, url);
}

utils::Status DeviceManager::Get(utils::WebPage& out) {
  out = utils::WebPage();
  if (!validate()) return ValidateError(*this);
  ZORV_PIN_TRY(pinForRequest());
  out.Url = url(false);
  Prepare(*this, out, "GET", false, RequestTimeOut.count() > 0 ? RequestTimeOut : kCallTimeout);
  if (auto st = out.DoRequest(); !st.ok()) return sendError(st, out.Url);
  return out.CheckErr("devicemanager");
}

utils::Status DeviceManager::Post(utils::WebPage& out) {
  out = utils::WebPage();
  if (!validate()) return ValidateError(*this);
  ZORV_PIN_TRY(pinForRequest());
  out.Url = url(false);
  Prepare(*this, out, "POST", true, kCallTimeout);
  if (auto st = out.DoRequest(); !st.ok()) return sendError(st, out.Url);
  return out.CheckErr("devicemanager");
}

utils::Result<std::string> DeviceManager::Delete() {
  if (!validate()) return ValidateError(*this);
  ZORV_PIN_TRY(pinForRequest());
  utils::WebPage wp;
  wp.Url = url(true);
  Prepare(*this, wp, "DELETE", true, kCallTimeout);
  std::printf("%s\n", wp.Url.c_str());
  std::fflush(stdout);
  if (auto st = wp.DoRequest(); !st.ok()) return sendError(st, wp.Url);
  if (auto st = wp.CheckErr("devicemanager"); !st.ok()) return st;
  return wp.RespBody;
}

utils::Result<std::string> DeviceManager::DoMultiFiles(const std::map<std::string, std::string>& files) {
  if (!validate()) return ValidateError(*this);
  ZORV_PIN_TRY(pinForRequest());
  utils::WebPage wp;
  wp.Url = url(false);
  Prepare(*this, wp, "POST", true, std::chrono::nanoseconds(0));  // uploads have no time-out
  if (auto st = wp.PostMultiformSync(files); !st.ok()) return sendError(st, wp.Url);
  std::string headers;
  for (const auto& [k, vs] : wp.RespHeader)
    for (const auto& v : vs) headers += (headers.empty() ? "" : " ") + k + ":" + v;
  std::printf("%s %d %s %s\n", wp.Status.c_str(), wp.StatusCode, wp.RespBody.c_str(), headers.c_str());
  std::fflush(stdout);
  if (auto st = wp.CheckErr("devicemanager"); !st.ok()) return st;
  return wp.RespBody;
}

// ---------------------------------------------------------------------------------------
// Reply records

std::string PortalVersion::Text() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Build) + "." +
         std::to_string(Revision);
}

namespace {

// Leaves the enclosing function with the first failure. Inside a lambda it leaves only the lambda,
// which must therefore return a Status, and EachObject passes that on.
#define ZORV_TRY(expr)                 \
  do {                                 \
    utils::Status _st = (expr);        \
    if (!_st.ok()) return _st;         \
  } while (0)

// A missing or null version leaves v as it was; any other value that is not an object fails the
// whole decode.
utils::Status DecodeVersion(const nlohmann::json& obj, PortalVersion& v) {
  const nlohmann::json* j = jsonci::Find(obj, "Version");
  if (!j || j->is_null()) return utils::OkStatus();
  if (!j->is_object()) return jsonci::Mismatch("Version", *j, "struct");
  ZORV_TRY(jsonci::Int(*j, "Build", v.Build));
  ZORV_TRY(jsonci::Int(*j, "Major", v.Major));
  ZORV_TRY(jsonci::Int(*j, "Minor", v.Minor));
  ZORV_TRY(jsonci::Int(*j, "Revision", v.Revision));
  return utils::OkStatus();
}

// Valid JSON is not enough: a list or a bare string at the top is refused here, so the decoders
// can look up keys without checking again.
utils::Result<nlohmann::json> Object(const std::string& body) {
  auto j = jsonci::Parse(body);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return utils::Status::Errorf("json: cannot unmarshal {} into Go value", j->type_name());
  return j;
}

// Decodes every element of the list at `key` with `one` (an absent or null list holds none);
// an element that is not an object is a mismatch, as for any struct field.
template <class F>
utils::Status EachObject(const nlohmann::json& obj, std::string_view key, F one) {
  auto list = jsonci::List(obj, key);
  if (!list.ok()) return list.status();
  if (!*list) return utils::OkStatus();
  // The first bad element ends the walk with its error, so a decoder returns either the full list
  // or a failure, never a shortened list.
  for (const auto& v : **list) {
    if (!v.is_object()) return jsonci::Mismatch(key, v, "struct");
    ZORV_TRY(one(v));
  }
  return utils::OkStatus();
}

}  // namespace

// A reply without ComputerName gives an empty name and no error.
utils::Result<MachineName> DecodeMachineName(const std::string& body) {
  auto j = Object(body);
  if (!j.ok()) return j.status();
  MachineName m;
  ZORV_TRY(jsonci::Text(*j, "ComputerName", m.ComputerName));
  return m;
}

utils::Result<ToplevelFolders> DecodeToplevelFolders(const std::string& body) {
  auto j = Object(body);
  if (!j.ok()) return j.status();
  ToplevelFolders t;
  auto list = jsonci::List(*j, "KnownFolders");
  if (!list.ok()) return list.status();
  if (*list) {
    for (const auto& v : **list) {
      // The elements are plain strings, so EachObject does not fit; a null element is a mismatch
      // too, unlike a null field.
      if (!v.is_string()) return jsonci::Mismatch("KnownFolders", v, "string");
      t.KnownFolders.push_back(v.get<std::string>());
    }
  }
  return t;
}

utils::Result<FileDetail> DecodeFileDetail(const std::string& body) {
  auto j = Object(body);
  if (!j.ok()) return j.status();
  FileDetail d;
  ZORV_TRY(EachObject(*j, "Items", [&](const nlohmann::json& v) -> utils::Status {
    FileItem it;
    ZORV_TRY(jsonci::Text(v, "CurrentDir", it.CurrentDir));
    ZORV_TRY(jsonci::Int(v, "DateCreated", it.DateCreated));
    ZORV_TRY(jsonci::Int(v, "FileSize", it.FileSize));
    ZORV_TRY(jsonci::Text(v, "Id", it.Id));
    ZORV_TRY(jsonci::Text(v, "Name", it.Name));
    ZORV_TRY(jsonci::Text(v, "SubPath", it.SubPath));
    ZORV_TRY(jsonci::Int(v, "Type", it.Type));
    d.Items.push_back(std::move(it));
    return utils::OkStatus();
  }));
  return d;
}

// One field of the wrong type in one process fails the whole reply. Fields the portal omits keep
// their defaults, so an entry without IsRunning is still added to the list.
utils::Result<Processes> DecodeProcesses(const std::string& body) {
  auto j = Object(body);
  if (!j.ok()) return j.status();
  Processes ps;
  ZORV_TRY(EachObject(*j, "Processes", [&](const nlohmann::json& v) -> utils::Status {
    Process p;
    ZORV_TRY(jsonci::Text(v, "AppName", p.AppName));
    ZORV_TRY(jsonci::Float(v, "CPUUsage", p.CPUUsage));
    ZORV_TRY(jsonci::Text(v, "ImageName", p.ImageName));
    ZORV_TRY(jsonci::Bool(v, "IsRunning", p.IsRunning));
    ZORV_TRY(jsonci::Text(v, "PackageFullName", p.PackageFullName));
    ZORV_TRY(jsonci::Int(v, "PageFileUsage", p.PageFileUsage));
    ZORV_TRY(jsonci::Int(v, "PrivateWorkingSet", p.PrivateWorkingSet));
    ZORV_TRY(jsonci::Int(v, "ProcessId", p.ProcessId));
    ZORV_TRY(jsonci::Text(v, "Publisher", p.Publisher));
    ZORV_TRY(jsonci::Int(v, "SessionId", p.SessionId));
    ZORV_TRY(jsonci::Int(v, "TotalCommit", p.TotalCommit));
    ZORV_TRY(jsonci::Text(v, "UserName", p.UserName));
    ZORV_TRY(jsonci::Int(v, "VirtualSize", p.VirtualSize));
    ZORV_TRY(jsonci::Int(v, "WorkingSetSize", p.WorkingSetSize));
    ZORV_TRY(DecodeVersion(v, p.Version));
    ps.List.push_back(std::move(p));
    return utils::OkStatus();
  }));
  return ps;
}

utils::Result<App> DecodeApp(const std::string& body) {
  auto j = Object(body);
  if (!j.ok()) return j.status();
  App a;
  ZORV_TRY(EachObject(*j, "InstalledPackages", [&](const nlohmann::json& v) -> utils::Status {
    Package p;
    ZORV_TRY(jsonci::Text(v, "Name", p.Name));
    ZORV_TRY(jsonci::Text(v, "PackageFamilyName", p.PackageFamilyName));
    ZORV_TRY(jsonci::Text(v, "PackageFullName", p.PackageFullName));
    ZORV_TRY(jsonci::Int(v, "PackageOrigin", p.PackageOrigin));
    ZORV_TRY(jsonci::Text(v, "PackageRelativeId", p.PackageRelativeId));
    ZORV_TRY(jsonci::Text(v, "Publisher", p.Publisher));
    ZORV_TRY(DecodeVersion(v, p.Version));
    auto users = jsonci::List(v, "RegisteredUsers");
    if (!users.ok()) return users.status();
    if (*users) {
      // Created before the loop, so an empty list from the portal stays distinct from an absent or
      // null one, which leaves the optional unset.
      p.RegisteredUsers.emplace();
      for (const auto& u : **users) {
        if (!u.is_object()) return jsonci::Mismatch("RegisteredUsers", u, "struct");
        RegisteredUser ru;
        ZORV_TRY(jsonci::Text(u, "UserDisplayName", ru.UserDisplayName));
        ZORV_TRY(jsonci::Text(u, "UserSID", ru.UserSID));
        p.RegisteredUsers->push_back(std::move(ru));
      }
    }
    a.InstalledPackages.push_back(std::move(p));
    return utils::OkStatus();
  }));
  return a;
}

bool HasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool IsPlainPathElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && !HasControlChars(s);
}

// ---------------------------------------------------------------------------------------
// Sender

void Sender::New(const management::Device& d) {
  Device = d;
  Registered = true;
  Username = d.Username;
  Password = d.Password;
  IP = d.IP;
}

void Sender::InitSingle(const std::string& user, const std::string& password, const std::string& ip) {
  Username = user;
  Password = password;
  IP = ip;
}

// Replaces the whole parameter set and switches value encoding off, since StartModernApp leaves it
// on and a later call on the same Sender would otherwise send encoded values.
void Sender::setParams(std::map<std::string, std::string> p) {
  Param = std::move(p);
  IsBasicEncode = false;
}

// RespData changes only on success; after a failure it still holds the previous reply, so check
// the status before decoding.
utils::Status Sender::get() {
  utils::WebPage wp;
  utils::Status st = DeviceManager::Get(wp);
  if (!st.ok()) return st;
  RespData = wp.RespBody;
  return st;
}

utils::Status Sender::post() {
  utils::WebPage wp;
  utils::Status st = DeviceManager::Post(wp);
  if (!st.ok()) return st;
  RespData = wp.RespBody;
  return st;
}

utils::Status Sender::StartPair() {
  Api = "/api/authorize/startpair";
  SkipPinRead = true;
  utils::WebPage wp;
  return DeviceManager::Post(wp);
}

utils::Status Sender::Pair(const std::string& pin, const std::string& user, const std::string& password) {
  Api = "/api/authorize/pair";
  setParams({{"pin", pin}, {"username", user}, {"password", password}});
  utils::WebPage wp;
  ZORV_TRY(DeviceManager::Get(wp));
  ZORV_TRY(GetMachineName());
  auto name = DecodeMachineName(RespData);
  if (!name.ok()) return name.status();
  management::Device d;
  d.IP = IP;
  d.DeviceName = name->ComputerName;
  d.Username = user;
  auto stored = StorePassword(password);
  if (!stored.ok()) return stored.status();
  d.Password = std::move(*stored);
  d.Status = kStatusEnabled;
  ZORV_TRY(d.Insert());
  KeepPin(IP, Pin);
  return utils::OkStatus();
}

void KeepPin(const std::string& ip, const std::string& pin) {
  if (pin.empty() || !drivers::SQLDB) return;
  // The row stands; without a pin it is pinned at its first contact.
  if (auto held = RecordPin(ip, pin); !held.ok()) utils::LogError("pin of device {}: {}", ip, held.message());
}

utils::Status Sender::GetMachineName() {
  Api = "/api/os/machinename";
  return get();
}

// Stricter than Restart: without a fresh token the shutdown is not sent at all.
utils::Status Sender::ShutDown() {
  auto cookie = GetCsrfString();
  if (!cookie.ok()) return cookie.status();
  ZORV_TRY(setCsrfFrom(*cookie));
  // Set only now because GetCsrfString has just pointed Api at the battery path; set earlier, the
  // post would go there.
  Api = "/api/control/shutdown";
  return post();
}

utils::Status Sender::Restart() {
  (void)setCsrf();  // without a new token the call carries the one held, if any
  Api = "/api/control/restart";
  return post();
}

utils::Status Sender::GetBatteryState() {
  Api = "/api/power/battery";
  RequestTimeOut = kShortReadTimeout;
  utils::WebPage wp;
  utils::Status st = DeviceManager::Get(wp);
  if (!st.ok()) {
    // RespCode is written only on failure, so after a success it may still hold the code of an
    // earlier call.
    RespCode = std::to_string(wp.StatusCode);
    return st;
  }
  RespData = wp.RespBody;
  return st;
}

utils::Status Sender::GetKnownFolders() {
  Api = "/api/filesystem/apps/knownfolders";
  RequestTimeOut = kShortReadTimeout;
  utils::WebPage wp;
  utils::Status st = DeviceManager::Get(wp);
  if (!st.ok()) {
    RespCode = std::to_string(wp.StatusCode);
    return st;
  }
  RespData = wp.RespBody;
  return st;
}

utils::Status Sender::ListRunningProcesses() {
  Api = "/api/resourcemanager/processes";
  return get();
}

utils::Status Sender::ListApps() {
  Api = "/api/app/packagemanager/packages";
  return get();
}

// RespData receives the HTTP status code as text, not the body: an accepted reply with status 204
// gives "204". Code that waits for the package manager must compare codes, not parse JSON.
utils::Status Sender::GrabAppsStat() {
  Api = "/api/app/packagemanager/state";
  utils::WebPage wp;
  ZORV_TRY(DeviceManager::Get(wp));
  RespData = std::to_string(wp.StatusCode);
  return utils::OkStatus();
}

// The package name goes into the query and the files into the multipart body. The upload has no
// time limit, so the call can block for as long as the transfer takes.
utils::Status Sender::InstallApp(const std::map<std::string, std::string>& files, const std::string& packageName) {
  (void)setCsrf();
  Api = "/api/app/packagemanager/package";
  setParams({{"package", packageName}});
  auto body = DoMultiFiles(files);
  if (!body.ok()) return body.status();
  RespData = *body;
  return utils::OkStatus();
}

// Shares its path with InstallApp; the HTTP method alone tells the portal to remove the package
// instead of adding one.
utils::Status Sender::UninstallApp(const std::string& packageFullName) {
  (void)setCsrf();
  Api = "/api/app/packagemanager/package";
  setParams({{"package", packageFullName}});
  auto body = DeviceManager::Delete();
  if (!body.ok()) return body.status();
  RespData = *body;
  return utils::OkStatus();
}

utils::Status Sender::StartModernApp(const std::string& appId) {
  (void)setCsrf();
  Api = "/api/taskmanager/app";
  // Assigned directly, not through setParams, because this call needs the encoding that setParams
  // switches off.
  Param = {{"appid", appId}};
  IsBasicEncode = true;
  utils::WebPage wp;
  return DeviceManager::Post(wp);
}

utils::Status Sender::StopModernApp(const std::string& packageFullName, const std::string& forceStop) {
  (void)setCsrf();
  Api = "/api/taskmanager/app";
  // The value is encoded here and setParams turns the automatic encoding off, so it is
  // Base64-encoded once and not twice.
  setParams({{"package", utils::Base64Encode(packageFullName)}});  // the force flag is not sent
  auto body = DeviceManager::Delete();
  return body.ok() ? utils::OkStatus() : body.status();
}

utils::Status Sender::GetFileDetail(const std::string& knownFolderId, const std::string& packageFullName,
                                    const std::string& path) {
  Api = "/api/filesystem/apps/files";
  setParams({{"knownfolderid", knownFolderId}, {"packagefullname", packageFullName}, {"path", path}});
  utils::WebPage wp;
  utils::Status st = DeviceManager::Get(wp);
  // Stored even when the call failed, unlike in get, so RespData then holds whatever body the
  // failed request left.
  RespData = wp.RespBody;
  return st;
}

// Compares names exactly, including case, and ignores the entry's Type, so a folder with that name
// counts as well. A failed listing is an error, not false.
utils::Result<bool> Sender::CheckFileExists(const std::string& knownFolderId, const std::string& packageFullName,
                                            const std::string& path, const std::string& fileName) {
  ZORV_TRY(GetFileDetail(knownFolderId, packageFullName, path));
  auto detail = DecodeFileDetail(RespData);
  if (!detail.ok()) return detail.status();
  for (const auto& it : detail->Items)
    if (it.Name == fileName) return true;
  return false;
}

utils::Result<std::string> Sender::DownloadFile(const std::string& knownFolderId, const std::string& packageFullName,
                                                const std::string& path, const std::string& fileName,
                                                const std::string& baseDir) {
  // Names from the device or a request are joined into a local path only when each is one
  // plain element, so nothing can be written outside the packages folder.
  if (!IsPlainPathElement(packageFullName) || !IsPlainPathElement(fileName))
    return utils::Status::Errorf("invalid package or file name: {:?} {:?}", packageFullName, fileName);
  Api = "/api/filesystem/apps/file";
  setParams({{"knownfolderid", knownFolderId},
             {"packagefullname", packageFullName},
             {"path", path},
             {"filename", fileName}});
  utils::WebPage wp;
  ZORV_TRY(DeviceManager::Get(wp));
  // Nothing is created until the download has succeeded. A given baseDir must end with a slash
  // because the package name is appended directly: "w/" and package "P" give "w/P/".
  const std::string dir = (baseDir.empty() ? PackagesDir() : baseDir) + packageFullName + "/";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return utils::Status::Errorf("mkdir {}: {}", dir, ec.message());
  // Widening the permissions is best effort: the error code is not looked at, and the opening of
  // the file below decides.
  std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
  const std::string local = dir + fileName;
  std::ofstream out(local, std::ios::binary | std::ios::trunc);
  if (!out) return utils::Status::Errorf("open {}: cannot create file", local);
  out.write(wp.RespBody.data(), static_cast<std::streamsize>(wp.RespBody.size()));
  // Closing flushes buffered bytes, so the check after it also catches a write that fails only at
  // that point, such as on a full disk.
  out.close();
  if (!out) return utils::Status::Errorf("write {}: failed", local);
  return local;
}

// Takes the same path as DownloadFile but no filename parameter; the query names only the folder
// that receives the files.
utils::Status Sender::UploadFile(const std::string& knownFolderId, const std::string& packageFullName,
                                 const std::string& path, const std::map<std::string, std::string>& files) {
  (void)setCsrf();
  Api = "/api/filesystem/apps/file";
  setParams({{"knownfolderid", knownFolderId}, {"packagefullname", packageFullName}, {"path", path}});
  auto body = DoMultiFiles(files);
  if (!body.ok()) return body.status();
  RespData = *body;
  return utils::OkStatus();
}

// Reads the battery state only for the cookie that comes with the answer. Overwrites Api, and the
// short RequestTimeOut set here also holds for later Get calls of this Sender.
utils::Result<std::string> Sender::GetCsrfString() {
  Api = "/api/power/battery";
  RequestTimeOut = kShortReadTimeout;
  utils::WebPage wp;
  ZORV_TRY(DeviceManager::Get(wp));
  std::vector<std::string> cookies = wp.RespHeader.Values("Set-Cookie");
  if (cookies.empty()) return utils::Status::Error("no csrf cookie in the portal's answer");
  return cookies.front();
}

utils::Status Sender::setCsrfFrom(const std::string& cookie) {
  size_t first = cookie.find('=');
  if (first == std::string::npos) return utils::Status::Error("csrf cookie without value");
  // The value ends where the cookie's attributes begin ("CSRF-Token=abc; Path=/" gives "abc").
  size_t end = cookie.find_first_of("=;", first + 1);
  std::string_view token = std::string_view(cookie).substr(first + 1, end == std::string::npos ? std::string::npos
                                                                                               : end - first - 1);
  Csrf = std::string(utils::TrimSpace(token));
  return utils::OkStatus();
}

utils::Status Sender::setCsrf() {
  auto cookie = GetCsrfString();
  if (!cookie.ok()) return cookie.status();
  return setCsrfFrom(*cookie);
}

utils::Status Sender::GetSystemStat() {
  Api = "/api/resourcemanager/systemperf";
  return get();
}

// Gives no verdict itself: success means only that the portal answered, and the power state must
// be read from RespData.
utils::Status Sender::CheckPowerIsLow() {
  Api = "/api/power/state";
  return get();
}

utils::Status Sender::GetOsInfo() {
  Api = "/api/os/info";
  return get();
}

utils::Status Sender::SetMachineName(const std::string& name) {
  Api = "/api/os/machinename";
  Param = {{"name", name}};
  return post();
}

// Names the file through the same four parameters as DownloadFile; the DELETE method makes the
// portal remove it.
utils::Status Sender::RemoveFile(const std::string& knownFolderId, const std::string& packageFullName,
                                 const std::string& path, const std::string& fileName) {
  (void)setCsrf();
  Api = "/api/filesystem/apps/file";
  setParams({{"knownfolderid", knownFolderId},
             {"filename", fileName},
             {"packagefullname", packageFullName},
             {"path", path}});
  auto body = DeviceManager::Delete();
  if (!body.ok()) return body.status();
  RespData = *body;
  return utils::OkStatus();
}

}  // namespace management
