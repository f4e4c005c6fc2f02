// The "/zorvfs" file API: whole-file upload to the local store and on to the cloud, block
// upload and metadata commit for clients that split files themselves, download and delete of
// journaled files; rename, copy, move and list answer without acting.
#pragma once

#include <chrono>

#include "web/router.h"

namespace storage {

// Longest wait of a whole-file upload for the upload manager's done signal (600 s; tests may
// shorten it).
extern std::chrono::milliseconds UploadDoneWait;

// Mounts the routes under the group (start-up mounts it as "/zorvfs").
void StorageZorvFSRouters(web::RouteGroup& g);

void FileUploadService(web::Context& c);
void FileDeleteService(web::Context& c);
void FileRenameService(web::Context& c);
void FileCopyService(web::Context& c);
void FileMoveService(web::Context& c);
void FileMetaCommitService(web::Context& c);
void DownloadMetaFileService(web::Context& c);
void BlockUploadService(web::Context& c);
void ListByDirService(web::Context& c);

}  // namespace storage
