/*
 * Keeps app packages as database rows and as zip archives in the block store. GetById and
 * FindLatestVersion take their key from a field of the object, load the row into that same object
 * and then rebuild the dependence list from its Meta text. StorePackage packs a folder, stores it
 * and journals it under ArchiveName; DownloadTo goes the other way, from that name to the hash and
 * on to the blocks, so both need GzipName set beforehand. Applications loads the whole table and
 * orders it by State.
 */
#include "management/application.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "filesystem/block/block.h"
#include "filesystem/block/reader.h"
#include "filesystem/file_model.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/meta/journal.h"
#include "filesystem/upload_mgr.h"
#include "management/jsonci.h"
#include "management/paths.h"
#include "management/store.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/zip.h"

namespace management {

namespace {
utils::Result<drivers::SqlDb*> DB() {
  if (!drivers::SQLDB) return utils::Status::Error("database not initialised");
  return drivers::SQLDB;
}

// Removes a file when the scope ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) RemoveAll(path);
  }
};
}  // namespace

// Without an underscore find gives npos, and substr then returns the whole name.
std::string AppNameOf(const std::string& name) { return name.substr(0, name.find('_')); }

std::string VersionOf(const std::string& name) {
  size_t first = name.find('_');
  if (first == std::string::npos) return "";
  size_t second = name.find('_', first + 1);
  return name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Dependence has no column of its own, hence this step after a row is loaded. Entries are gathered
// in a local list first, so a malformed one leaves Dependence as it was rather than half filled.
void Application::restoreDependence() {
  auto j = jsonci::Parse(Meta);
  if (!j.ok() || !j->is_object()) return;
  auto list = jsonci::List(*j, "dependence");
  if (!list.ok()) return;
  std::vector<management::Dependence> deps;
  if (*list) {
    for (const auto& v : **list) {
      if (!v.is_object()) return;
      management::Dependence d;
      if (!jsonci::Text(v, "name", d.Name).ok() || !jsonci::Int(v, "size", d.Size).ok()) return;
      deps.push_back(std::move(d));
    }
    Dependence = std::move(deps);
  } else {
    Dependence.SetNull();
  }
}

utils::Status Application::GetById() {
  auto db = DB();
  if (!db.ok()) return db.status();
  if (auto st = (*db)->SelectOne(*this, "select * from biz_device_app where appId = ?", AppId); !st.ok())
    return st;
  restoreDependence();
  return utils::OkStatus();
}

utils::Status Application::FindLatestVersion() {
  auto db = DB();
  if (!db.ok()) return db.status();
  if (auto st = (*db)->SelectOne(*this,
                                 "select * from biz_device_app where appName = ? order by version desc limit 1",
                                 AppName);
      !st.ok())
    return st;
  restoreDependence();
  return utils::OkStatus();
}

utils::Status Application::CheckIsLatestVersion() {
  // The lookup overwrites this object, Version included, so the caller's version is saved first.
  // Afterwards the other fields are those of the latest row too.
  const std::string wanted = Version;
  if (auto st = FindLatestVersion(); !st.ok()) return st;
  IsLatestVersion = Version == wanted;
  return utils::OkStatus();
}

utils::Status Application::Insert() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Insert(*this);
}

// Looks up by AppName and takes over only AppId and GzipName from the row found. False means
// either that there is no such row or that the database could not be asked.
bool Application::IsUpload() {
  auto db = DB();
  if (!db.ok()) return false;
  // Several uploads of one app name at once may leave several rows: the first one counts.
  std::vector<Application> rows;
  if (!(*db)->Select(rows, "select * from biz_device_app where appName = ? ", AppName).ok() || rows.empty())
    return false;
  AppId = rows.front().AppId;
  GzipName = rows.front().GzipName;
  return true;
}

utils::Status Application::DownloadTo(const std::string& path) {
  meta::BizFileJournal j;
  j.FileName = ArchiveName();
  if (auto st = j.GetByFileName(); !st.ok()) return st;
  meta::OssFileMeta m;
  m.FileHash = j.FileHash;
  auto exists = m.Exists();
  if (!exists.ok()) return exists.status();
  if (!*exists) return utils::Status::Errorf("file meta of {} not found", j.FileHash);
  // Every block is checked before the first byte is written, and each against its hash as it
  // is read: a missing or damaged block fails the rebuild.
  auto stored = block::StoredFile::Open(j.FileHash);
  if (!stored.ok()) return stored.status();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return utils::Status::Errorf("open {}: cannot create file", path);
  if (auto st = stored->Stream([&](std::string_view b) -> utils::Status {
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
        if (!out) return utils::Status::Errorf("write {}: failed", path);
        return utils::OkStatus();
      });
      !st.ok())
    return st;
  // Buffered bytes may reach the disk only at close, so the stream is tested once more before
  // success is reported.
  out.close();
  if (!out) return utils::Status::Errorf("write {}: failed", path);
  return utils::OkStatus();
}

utils::Status Application::Delete() {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto n = (*db)->Exec("delete from biz_device_app where appId = ?", AppId);
  // Success means that the statement ran; its result value is not passed on.
  return n.ok() ? utils::OkStatus() : n.status();
}

Application::StoreResult Application::StorePackage(const std::string& packageDir, std::chrono::seconds wait) {
  std::string dir = packageDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string archive = PackagesDir() + ArchiveName();
  // Set up before packing, so every return below, early or late, removes the archive, even a
  // partly written one. The blocks in the store are what remains.
  RemoveOnExit cleanup{archive};
  if (auto st = utils::Compress({dir}, archive); !st.ok()) return {st, true};
  auto opened = utils::File::Open(archive);
  // Opening the archive only proves that it can be read; up to here a failure counts as local.
  if (!opened.ok()) return {opened.status(), true};
  (*opened)->Close();

  auto hash = store::Put(archive, kAppOwnerId);
  if (!hash.ok()) return {hash.status(), false};
  meta::BizFileJournal j;
  j.New(ArchiveName(), *hash, kAppOwnerId, kAppJournalDir);
  // Once this succeeds, each later return sets journaled, so a caller can tell a failure that left
  // a journal entry from one that did not.
  if (auto st = store::Create(j); !st.ok()) return {st, false};
  auto model = filesystem::NewFileModel(*hash, false);
  if (!model.ok()) return {model.status(), false, true};
  if (!filesystem::UPLOADMGR) return {utils::Status::Error("upload manager not running"), false, true};
  filesystem::UPLOADMGR->AddFile(*model);
  // The cloud commit comes only after the done signal. A timeout returns with the entry journaled
  // but not committed by this call.
  if (!(*model)->Done->RecvFor(wait))
    return {utils::Status::Errorf("upload of {} not finished within {} seconds", ArchiveName(), wait.count()),
            false, true};
  if (auto st = j.Commit2Cloud(); !st.ok()) return {st, false, true};
  return {utils::OkStatus(), false, true};
}

utils::Status Applications::Get() {
  auto db = DB();
  if (!db.ok()) return db.status();
  size_t before = List.size();
  if (auto st = (*db)->Select(List, "select * from biz_device_app"); !st.ok()) return st;
  // Starting at the old size leaves the State of entries already in List untouched.
  for (size_t i = before; i < List.size(); ++i) List[i].State = kStateNotInstalled;
  return utils::OkStatus();
}

// Equal states compare false both ways, as the sort requires; any state other than the two named
// ranks last.
bool Applications::Less(const Application& i, const Application& j) {
  if (i.State == kStateRunning) return j.State != kStateRunning;
  if (i.State == kStateInstalled) return j.State != kStateRunning && j.State != kStateInstalled;
  return false;
}

// The stable sort keeps entries of equal rank in the order they had in List.
void Applications::Sort() { std::stable_sort(List.begin(), List.end(), Less); }

}  // namespace management
