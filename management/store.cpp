/*
 * Forwards each call to the process-wide storage manager and hands back its result. A manager that
 * has not been set up yields an error status before a file is opened or a journal entry touched.
 */
#include "management/store.h"

#include "apps/storage/storage.h"
#include "utils/files.h"

namespace management::store {

namespace {
utils::Result<storage::StorageMgr*> Mgr() {
  if (!storage::STORAGEMGR) return utils::Status::Error("storage manager not initialised");
  return storage::STORAGEMGR;
}
}  // namespace

utils::Result<std::string> Put(const std::string& path, const std::string& creatorId) {
  auto mgr = Mgr();
  if (!mgr.ok()) return mgr.status();
  auto f = utils::File::Open(path);
  if (!f.ok()) return f.status();
  storage::StorageFile file;
  file.New(**f, creatorId);
  // The result is held until the file is closed, so a failed store closes it too.
  auto hash = (*mgr)->Put(file);
  (*f)->Close();
  return hash;
}

utils::Status Create(meta::BizFileJournal& j) {
  auto mgr = Mgr();
  if (!mgr.ok()) return mgr.status();
  return (*mgr)->Create(j);
}

utils::Status Delete(meta::BizFileJournal& j) {
  auto mgr = Mgr();
  if (!mgr.ok()) return mgr.status();
  return (*mgr)->Delete(j);
}

}  // namespace management::store
