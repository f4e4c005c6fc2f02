#include "management/device.h"

#include <algorithm>
#include <set>
#include <thread>

#include "management/application.h"
#include "management/portal.h"
#include "utils/codec.h"

namespace management {

namespace {
utils::Result<drivers::SqlDb*> DB() {
  if (!drivers::SQLDB) return utils::Status::Error("database not initialised");
  return drivers::SQLDB;
}
}  // namespace

std::string StorePassword(const std::string& plain) { return utils::Base64EncodeSafe(plain); }

utils::Status Device::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  Device d;
  if (auto st = (*db)->SelectOne(d, "select * from biz_device where id = ?", Id); !st.ok()) return st;
  auto plain = utils::Base64DecodeSafe(d.Password);
  if (!plain.ok()) return plain.status();
  d.Password = std::move(*plain);
  d.Info = Info;
  *this = std::move(d);
  return utils::OkStatus();
}

utils::Result<bool> Device::IsPaired() {
  auto db = DB();
  if (!db.ok()) return db.status();
  Device d;
  utils::Status st = (*db)->SelectOne(d, "select * from biz_device where ip = ?", IP);
  if (drivers::IsNoRows(st)) return false;
  if (!st.ok()) return st;
  d.Info = Info;
  *this = std::move(d);
  return true;
}

utils::Status Device::Insert() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Insert(*this);
}

utils::Result<std::string> Device::Address() const {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectStr("select ip from biz_device where id = ?", Id);
}

utils::Status Device::Delete() {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto n = (*db)->Delete(*this);
  return n.ok() ? utils::OkStatus() : n.status();
}

utils::Status Devices::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(List, "select * from biz_device");
}

void Devices::Sort() { std::stable_sort(List.begin(), List.end(), Less); }

int64_t Devices::GetRealCount() {
  if (!Get().ok()) return -1;
  std::set<std::string> seen;
  for (const auto& d : List) seen.insert(d.IP + "_" + d.DeviceName);
  return static_cast<int64_t>(seen.size());
}

utils::Status Devices::GetAppStateByAppId(int64_t appId) {
  if (auto st = Get(); !st.ok()) return st;
  std::vector<std::thread> tasks;
  tasks.reserve(List.size());
  for (size_t i = 0; i < List.size(); ++i) {
    tasks.emplace_back([this, i, appId] {
      // Each task writes only the Info of its own list element.
      management::Device dev;
      dev.Id = List[i].Id;
      if (!dev.Get().ok()) return;
      Sender s;
      s.New(dev);
      Applications apps;
      if (!apps.Get().ok()) return;
      if (!s.ListRunningProcesses().ok()) return;
      auto procs = DecodeProcesses(s.RespData);
      if (!procs.ok()) return;
      for (const auto& p : procs->List) {
        if (!p.IsRunning) continue;
        const std::string key = p.AppName + "_" + p.Version.Text();
        for (auto& a : apps.List)
          if (a.AppName + "_" + a.Version == key) a.State = kStateRunning;
      }
      if (!s.ListApps().ok()) return;
      auto installed = DecodeApp(s.RespData);
      if (!installed.ok()) return;
      for (const auto& p : installed->InstalledPackages) {
        const std::string key = p.Name + "_" + p.Version.Text();
        for (auto& a : apps.List) {
          if (a.AppName + "_" + a.Version != key) continue;
          a.Detail = utils::JsonEncode(p);
          if (a.State != kStateRunning) a.State = kStateInstalled;
        }
      }
      for (const auto& a : apps.List) {
        if (a.AppId != appId) continue;
        List[i].Info.AppState = a.State;
        List[i].Info.AppName = a.AppName;
        List[i].Info.AppDetail = a.Detail;
      }
    });
  }
  for (auto& t : tasks) t.join();
  return utils::OkStatus();
}

}  // namespace management
