// Internal to management/: how app archives enter and leave the local file store, through the
// storage manager (blocks, block list, metadata, journal entries).
#pragma once

#include <string>

#include "filesystem/meta/journal.h"
#include "utils/status.h"

namespace management::store {

// Stores the file's content; gives the file hash.
utils::Result<std::string> Put(const std::string& path, const std::string& creatorId);
// Inserts the journal entry ("StorageFile name exists." when its path has one).
utils::Status Create(meta::BizFileJournal& j);
// Deletes the journal entry alone (blocks and metadata stay).
utils::Status Delete(meta::BizFileJournal& j);

}  // namespace management::store
