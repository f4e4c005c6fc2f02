#include "apps/storage/storage.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "filesystem/block/block.h"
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
  // One buffer for the whole store: the content is never held whole.
  auto buf = std::make_unique<char[]>(kReadBufferSize);
  utils::FileHash running;
  block::FileBlocks blocks;
  int64_t count = 0, size = 0;
  std::string contentType;
  bool typed = false;
  for (;;) {
    auto n = File->Read(buf.get(), kReadBufferSize);
    if (!n.ok()) return n.status();
    std::string_view got(buf.get(), *n);
    if (!typed && !got.empty()) {
      contentType = utils::DetectContentType(got);
      typed = true;
    }
    if (got.empty()) break;
    const std::string blockHash = running.Update(got);
    auto b = block::NewFileBlock(blockHash, static_cast<int64_t>(got.size()), got);
    if (!b.ok()) return b.status();
    if (utils::Status s = b->SaveToOSS(); !s.ok()) return s;
    ++count;
    blocks.Add(count, blockHash);
    size += static_cast<int64_t>(got.size());
  }
  const std::string fileHash = running.Sum();
  blocks.FileHash = fileHash;
  for (auto& fb : blocks.BlockList) fb->FileHash = fileHash;
  if (utils::Status s = blocks.Save(); !s.ok()) return s;

  meta::OssFileMeta m;
  m.BlockCount = count;
  m.ContentType = contentType;
  m.CreateTime = static_cast<int64_t>(std::time(nullptr));
  m.FileHash = fileHash;
  m.FileSize = size;
  m.CreatorId = CreatorId;
  if (utils::Status s = m.Insert(); !s.ok()) return s;
  return fileHash;
}

utils::Result<std::string> StorageMgr::Put(const StorageFile& file) { return file.save(); }

utils::Status StorageMgr::Create(meta::BizFileJournal& entry) { return entry.Insert(); }

utils::Status StorageMgr::Delete(meta::BizFileJournal& entry) { return entry.Delete(); }

}  // namespace storage
