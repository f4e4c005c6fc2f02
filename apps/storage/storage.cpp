#include "apps/storage/storage.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "filesystem/block/block.h"
#include "filesystem/block/store.h"
#include "filesystem/meta/file_meta.h"
#include "utils/hash.h"
#include "utils/sniff.h"

namespace storage {

StorageMgr* STORAGEMGR = nullptr;

void InitStorageMgr() {
  static std::once_flag once;
  std::call_once(once, [] { STORAGEMGR = new StorageMgr(); });
}

utils::Result<std::string> StorageFile::save() const {
  if (File == nullptr) return utils::Status::Error("storage file has no content source");
  // Each read is one block, as before; the running file hash stays on this thread while a few
  // workers hash each block once and store it, so a large file is stored at about the speed
  // of its one running hash.
  block::StoreOptions opts;
  opts.workers = kStoreWorkers;
  auto stored = block::StoreStream(*File, opts);
  if (!stored.ok()) return stored.status();

  meta::OssFileMeta m;
  m.BlockCount = static_cast<int64_t>(stored->BlockHashes.size());
  m.ContentType = utils::DetectContentType(stored->Head);  // the first read decides it
  m.CreateTime = static_cast<int64_t>(std::time(nullptr));
  m.FileHash = stored->FileHash;
  m.FileSize = stored->Size;
  m.CreatorId = CreatorId;
  if (utils::Status s = m.Insert(); !s.ok()) return s;
  return stored->FileHash;
}

utils::Result<std::string> StorageMgr::Put(const StorageFile& file) { return file.save(); }

utils::Status StorageMgr::Create(meta::BizFileJournal& entry) { return entry.Insert(); }

utils::Status StorageMgr::Delete(meta::BizFileJournal& entry) { return entry.Delete(); }

}  // namespace storage
