// The storage manager: the one way in which content enters the local file store. It turns a
// byte source into content-addressed blocks (each stored once), the file's block list and its
// metadata row, and it creates and deletes the journal entries that name stored files. What
// happens to a stored file afterwards (its upload to the cloud) is the upload manager's.
#pragma once

#include <string>

#include "filesystem/meta/journal.h"
#include "utils/files.h"
#include "utils/status.h"

namespace storage {

// Size of a read of the source: each read is one block.
inline constexpr size_t kReadBufferSize = 4194304;
// Blocks hashed and stored at once by one store (each holds one block buffer).
inline constexpr int kStoreWorkers = 4;

// Content handed to the manager: a source read to its end (opened and closed by the caller)
// and the creator recorded with the file.
struct StorageFile {
  utils::Reader* File = nullptr;
  std::string CreatorId;

  StorageFile() = default;
  StorageFile(utils::Reader& file, std::string creatorId) : File(&file), CreatorId(std::move(creatorId)) {}
  StorageFile(utils::Reader* file, std::string creatorId) : File(file), CreatorId(std::move(creatorId)) {}

  StorageFile& New(utils::Reader& file, std::string creatorId) {
    File = &file;
    CreatorId = std::move(creatorId);
    return *this;
  }

  // Stores the content: blocks, block list (indexes from 1) and metadata; gives the file hash.
  utils::Result<std::string> save() const;
};

class StorageMgr {
 public:
  // Stores the file's content; gives the file hash (104 characters).
  utils::Result<std::string> Put(const StorageFile& file);
  // Inserts the journal entry ("StorageFile name exists." for a path that has one).
  utils::Status Create(meta::BizFileJournal& entry);
  // Deletes the journal entry alone: blocks, block list and metadata stay.
  utils::Status Delete(meta::BizFileJournal& entry);

  // Tree operations the file API names but does not offer: they change nothing.
  utils::Status CopyFile(const std::string&, const std::string&) { return utils::OkStatus(); }
  utils::Status CopyDir(const std::string&, const std::string&) { return utils::OkStatus(); }
  utils::Status MoveFile(const std::string&, const std::string&) { return utils::OkStatus(); }
  utils::Status MoveDir(const std::string&, const std::string&) { return utils::OkStatus(); }
  utils::Status RenameFile(const std::string&, const std::string&) { return utils::OkStatus(); }
  utils::Status RenameDir(const std::string&, const std::string&) { return utils::OkStatus(); }
  utils::Result<std::vector<meta::BizFileJournal>> List(const std::string&) {
    return std::vector<meta::BizFileJournal>{};
  }
};

// The process-wide manager, made at load (after the transfer managers) and never released.
extern StorageMgr* STORAGEMGR;

// Load-time set-up: makes STORAGEMGR. Calling it again does nothing.
void InitStorageMgr();

}  // namespace storage
