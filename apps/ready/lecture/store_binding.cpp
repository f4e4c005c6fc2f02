// The default file-store binding of lecture files: the storage manager stores the content
// and records the journal entry, the picture server imports the screenshot tars.
#include "apps/ready/lecture/lecture.h"

#include "apps/storage/storage.h"
#include "picserver/picserver.h"

namespace lecture {

LectureStoreOps DefaultLectureStoreOps() {
  LectureStoreOps ops;
  ops.put = [](utils::Reader& content, const std::string& creatorId) -> utils::Result<std::string> {
    if (!storage::STORAGEMGR) return utils::Status::Error("storage manager is not initialised");
    return storage::STORAGEMGR->Put(storage::StorageFile(content, creatorId));
  };
  ops.createJournal = [](meta::BizFileJournal& entry) -> utils::Status {
    if (!storage::STORAGEMGR) return utils::Status::Error("storage manager is not initialised");
    return storage::STORAGEMGR->Create(entry);
  };
  ops.importScreenshots = [](utils::Reader& tar) -> utils::Status { return picserver::Screenshot{}.SaveTar(tar); };
  return ops;
}

}  // namespace lecture
