/*
 * Creates and starts both transfer managers once per process, publishing each through its global
 * pointer.
 */
#include "filesystem/filesystem.h"

#include <mutex>

namespace filesystem {

void InitTransferManagers() {
  static std::once_flag once;
  std::call_once(once, [] {
    DOWNLOADMGR = NewDownloadMgr().release();
    auto* up = new UploadMgr();
    up->Start();
    UPLOADMGR = up;
  });
}

}  // namespace filesystem
