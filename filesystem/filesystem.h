// The file store's transfer side: file models, the upload and download managers and their
// progress records.
#pragma once

#include "filesystem/download_mgr.h"
#include "filesystem/file_model.h"
#include "filesystem/upload_mgr.h"

namespace filesystem {

// Package start-up, at process load: first DOWNLOADMGR with all its workers, then UPLOADMGR
// with all its workers. Both then wait on their queues and live until the process ends.
// Calling it again does nothing.
void InitTransferManagers();

}  // namespace filesystem
