#include "apps/storage/routers.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/storage/storage.h"
#include "config/config.h"
#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/file_model.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/upload_mgr.h"
#include "filesystem/block/reader.h"
#include "utils/files.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/token.h"
#include "web/context.h"

namespace storage {

// Longest time an upload request waits for its file to reach the cloud, during which the handler
// blocks. It is a plain variable and not a constant, so it can be shortened at run time.
std::chrono::milliseconds UploadDoneWait{std::chrono::seconds(600)};

namespace {

using utils::Blank;
using utils::ParseInt64;

bool ValidToken(std::string_view token) { return utils::ValidAccessToken(token, config::CONFIGS.AccessToken); }

// A required value: logs `msg` at Error level and answers 10400 when it is blank.
bool Require(web::Context& c, const std::string& value, std::string_view msg) {
  if (!Blank(value)) return true;
  utils::LogError("{}", msg);
  cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
  return false;
}

// Whether the stored blocks of `hashes`, in this order, are the file `fileHash` of `totalBytes`
// bytes. One block in memory at a time.
utils::Status CheckBlocksMakeFile(const std::vector<std::string>& hashes, const std::string& fileHash,
                                  int64_t totalBytes) {
  utils::FileHash running;
  int64_t size = 0;
  for (const auto& h : hashes) {
    block::Block b;
    b.BlockHash = h;
    if (utils::Status s = b.GetFromOssByBlockHash(); !s.ok()) return s;
    running.Write(b.Buffer);
    size += static_cast<int64_t>(b.Buffer.size());
  }
  if (running.Sum() != fileHash || size != totalBytes)
    return utils::Status::Errorf("blocks do not make file {} of {} bytes: refused", fileHash, totalBytes);
  return utils::OkStatus();
}

// Two values checked in turn, then 10200: the tree operations that change nothing.
void CheckTwo(web::Context& c, const char* first, const char* second) {
  if (!Require(c, c.FormValue(first), fmt::format("param: '{}' can not be empty.", first))) return;
  if (!Require(c, c.FormValue(second), fmt::format("param: '{}' can not be empty.", second))) return;
  cons::WriteJson(c, cons::STATUS_OK);
}

}  // namespace

// Paths are relative to the group passed in. Delete, rename, copy, move and list are GET routes,
// so their parameters come in the query.
void StorageZorvFSRouters(web::RouteGroup& g) {
  web::RouteGroup file = g.Group("/file");
  file.POST("/upload", FileUploadService);
  file.GET("/delete", FileDeleteService);
  file.GET("/rename", FileRenameService);
  file.GET("/copy", FileCopyService);
  file.GET("/move", FileMoveService);
  file.POST("/meta/commit", FileMetaCommitService);
  file.POST("/meta/file", DownloadMetaFileService);
  file.POST("/block/upload", BlockUploadService);
  (void)g.Group("/dir");  // no routes yet
  g.GET("/list", ListByDirService);
}

// Stores the file locally, records it in the journal, queues it for the cloud and holds the
// request open until the upload signals its end. Form errors and a failed cloud stage answer with
// an HTTP status of 400 or 500, while a bad token and local storage errors answer with a JSON
// code, so a client has to look at both.
void FileUploadService(web::Context& c) {
  if (utils::Status s = c.ParseForm(); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(400);
    return;
  }
  // Checked before the body is read: for a multipart body that is the URL query alone.
  const std::string token = c.IsMultipart() ? c.Query("token") : c.FormValue("token");
  if (!ValidToken(token)) {
    utils::LogError("invalid token.");
    cons::WriteJson(c, cons::STATUS_FORBIDDEN);
    return;
  }
  const web::FormFile* part = c.FormFile("file");
  // A part without a file name is a plain form value; its journal entry would name a folder.
  if (part == nullptr || Blank(part->filename)) {
    utils::LogError("no file part \"file\" in the upload.");
    c.Status(400);
    return;
  }
  const std::string creatorId = c.FormValue("creator_id");
  if (Blank(creatorId)) {
    utils::LogError("'creator_id' can not be empty.");
    c.Status(400);
    return;
  }
  // Taken from the posted fields only, unlike creator_id, which may also stand in the query.
  const std::string path = c.PostFormValue("path");
  if (Blank(path)) {
    utils::LogError("'path' can not be empty.");
    c.Status(400);
    return;
  }

  std::string fileHash;
  {
    auto f = utils::File::Open(part->path);
    if (!f.ok()) {
      utils::LogError("{}", f.message());
      cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
      return;
    }
    // A missing manager is turned into an error result, so it leaves through the same branch as a
    // failed Put, and the Create call below can rely on the pointer.
    auto h = STORAGEMGR ? STORAGEMGR->Put(StorageFile(**f, creatorId))
                        : utils::Result<std::string>(utils::Status::Error("storage manager is not set up"));
    (void)(*f)->Close();
    if (!h.ok()) {
      utils::LogError("{}", h.message());
      cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
      return;
    }
    fileHash = *h;
  }

  meta::BizFileJournal entry;
  entry.New(part->filename, fileHash, creatorId, path);
  // From here on the journal holds the file, also when the cloud upload below fails or runs late.
  if (utils::Status s = STORAGEMGR->Create(entry); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  auto model = filesystem::NewFileModel(fileHash, false);
  if (!model.ok()) {
    utils::LogError("{}", model.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  if (filesystem::UPLOADMGR == nullptr) {
    utils::LogError("upload manager is not set up.");
    c.Status(500);
    return;
  }
  filesystem::UPLOADMGR->AddFile(*model);
  // No value means that the signal did not come within the wait. That ends this request only;
  // nothing here takes the file back from the upload manager.
  auto done = (*model)->Done->RecvFor(UploadDoneWait);
  if (!done.has_value()) {
    utils::LogError("upload of file {} not finished in time.", fileHash);
    c.Status(500);
    return;
  }
  // Comes after the Done signal, so this request does not announce the file to the cloud while its
  // upload is still running.
  if (utils::Status s = entry.Commit2Cloud(); !s.ok()) {
    utils::LogError("{}", s.message());
    c.Status(500);
    return;
  }
  // The client needs this id, not the hash, for the delete and download routes.
  cons::WriteJsonData(c, cons::STATUS_OK, entry.FileId);
}

void FileDeleteService(web::Context& c) {
  // The token first: the owner id is the caller's own word and proves nothing by itself.
  if (!ValidToken(c.FormValue("token"))) {
    utils::LogError("invalid token.");
    cons::WriteJson(c, cons::STATUS_FORBIDDEN);
    return;
  }
  const std::string creatorId = c.FormValue("creator_id");
  if (!Require(c, creatorId, "param: 'creator_id' can not be empty.")) return;
  const std::string fileId = c.FormValue("file_id");
  if (!Require(c, fileId, "param: 'file_id' can not be empty.")) return;
  meta::BizFileJournal entry;
  entry.FileId = fileId;
  if (utils::Status s = entry.Get(); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  if (entry.OwnerId != creatorId) {
    utils::LogError("file {} is not owned by {}.", fileId, creatorId);
    cons::WriteJson(c, cons::STATUS_FORBIDDEN);
    return;
  }
  meta::BizFileJournal byKey;
  byKey.FileId = entry.FileId;
  if (utils::Status s = STORAGEMGR->Delete(byKey); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

void FileRenameService(web::Context& c) { CheckTwo(c, "to_name", "file_id"); }
void FileCopyService(web::Context& c) { CheckTwo(c, "to_name", "file_id"); }
void FileMoveService(web::Context& c) { CheckTwo(c, "to_path", "file_id"); }

void ListByDirService(web::Context& c) {
  (void)c.FormValue("path");
  cons::WriteJson(c, cons::STATUS_OK);
}

void FileMetaCommitService(web::Context& c) {
  (void)c.ParseForm();
  if (!ValidToken(c.PostFormValue("token"))) {
    utils::LogError("invalid token.");
    cons::WriteJson(c, cons::STATUS_FORBIDDEN);
    return;
  }
  const std::string fileName = c.FormValue("fileName");
  if (!Require(c, fileName, "param: 'fileName' can not be empty.")) return;
  const std::string fileHash = c.FormValue("fileHash");
  if (!Require(c, fileHash, "param: 'fileHash' can not be empty.")) return;
  const std::string list = c.FormValue("blockHashList");
  if (!Require(c, list, "param: 'blockHashList' can not be empty.")) return;
  const std::string totalText = c.PostFormValue("totalBytes");
  if (!Require(c, totalText, "param: 'totalBytes' can not be empty.")) return;
  int64_t totalBytes = 0;
  if (!ParseInt64(totalText, totalBytes)) {
    utils::LogError("param: 'totalBytes' must be a number.");
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }

  std::vector<std::string> hashes;
  for (size_t from = 0;;) {
    size_t comma = list.find(',', from);
    hashes.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }

  meta::BizFileJournal carrier;  // only carries the file hash; never stored
  carrier.New(fileName, fileHash, "01", "/root/apps/");
  auto stored = carrier.GetBlockHashesFromBlockMeta(hashes);
  if (!stored.ok()) {
    utils::LogError("{}", stored.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  std::set<std::string> have(stored->begin(), stored->end());
  std::vector<std::string> missing;
  std::set<std::string> named;
  for (const auto& h : hashes) {
    if (!have.count(h) && named.insert(h).second) missing.push_back(h);
  }
  if (!missing.empty()) {
    cons::WriteJsonData(c, cons::STATUS_MISSING_BLOCKS, missing);
    return;
  }
  // The list is recorded for the file hash for ever (a second, different list is refused as a
  // collision), so it must really make that file: the blocks read in order, one at a time,
  // give the file hash and the size.
  if (utils::Status s = CheckBlocksMakeFile(hashes, fileHash, totalBytes); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  if (utils::Status s = carrier.CommitFileMeta(hashes, totalBytes); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

void DownloadMetaFileService(web::Context& c) {
  const std::string fileId = c.FormValue("fileId");
  if (!Require(c, fileId, "param: 'fileId' can not be empty.")) return;
  if (!ValidToken(c.FormValue("token"))) {
    utils::LogError("invalid token.");
    cons::WriteJson(c, cons::STATUS_FORBIDDEN);
    return;
  }
  meta::BizFileJournal entry;
  entry.FileId = fileId;
  if (utils::Status s = entry.Get(); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  meta::OssFileMeta fm;
  fm.FileHash = entry.FileHash;
  auto exists = fm.Exists();
  if (!exists.ok() || !*exists) {
    utils::LogError("fileHash {} not exists in oss_file_meta. {}", entry.FileHash,
                    exists.ok() ? std::string() : exists.message());
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  // Every block row and blob is checked before the first byte goes out; the content then
  // follows as it is read from the object store, never held whole, each block completed only
  // once its hash matched (a damaged block cuts the reply short of its declared length).
  auto file = block::StoredFile::Open(entry.FileHash);
  if (!file.ok()) {
    utils::LogError("{}", file.message());
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  std::vector<std::string> hashes;
  for (const auto& b : file->Blocks()) hashes.push_back(b.BlockHash);
  utils::LogDebug("download hash [{}]", fmt::join(hashes, " "));
  c.SetHeader("Content-Disposition", "attachment; filename=" + web::HeaderSafeName(entry.FileName));
  if (c.HeaderRefused()) return;
  c.SetHeader("Content-Type", "application/octet-stream");
  c.SetHeader("Content-Length", std::to_string(file->Size()));
  c.Writer().WriteHeader(200);
  utils::Status sent = file->StreamAsRead([&c](std::string_view b) {
    return c.Writer().Write(b) ? utils::OkStatus() : utils::Status::Error("connection failed");
  });
  if (!sent.ok()) {
    utils::LogError("download of file {} failed: {}", fileId, sent.message());
    if (c.Writer().Reset()) {  // nothing went out yet: the answer of a failed block read
      for (const char* h : {"Content-Disposition", "Content-Type", "Content-Length"}) c.DelHeader(h);
      cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    } else {
      c.AbortConnection();  // the client must not take a cut body for the whole file
    }
  }
}

void BlockUploadService(web::Context& c) {
  // Anyone may call this route: a part larger than a block is refused once it passes the
  // size of a block, before the rest of it is spooled to disk.
  c.SetFilePartLimit(static_cast<uint64_t>(block::kMaxBlockSize));
  const web::FormFile* part = c.FormFile("block");
  if (part == nullptr && c.FilePartTooLarge()) {
    utils::LogError("bad block: part \"block\" larger than {} bytes", block::kMaxBlockSize);
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  if (part == nullptr) {
    utils::LogError("http: no such file");
    cons::WriteJson(c, cons::STATUS_BAD_REQUEST);
    return;
  }
  const std::string blockHash = c.PostFormValue("blockHash");
  if (!Require(c, blockHash, "param: 'blockHash' can not be empty.")) return;

  auto f = utils::File::Open(part->path);
  if (!f.ok()) {
    utils::LogError("{}", f.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  // At most one byte more than a block may hold: a longer part is refused without being
  // held whole.
  std::string bytes(static_cast<size_t>(block::kMaxBlockSize) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = (*f)->Read(bytes.data() + got, bytes.size() - got);
    if (!n.ok()) {
      utils::LogError("{}", n.message());
      cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
      return;
    }
    if (*n == 0) break;
    got += *n;
  }
  (void)(*f)->Close();
  bytes.resize(got);
  auto b = block::NewFileBlock(blockHash, static_cast<int64_t>(got), bytes);
  if (!b.ok()) {
    utils::LogError("{}", b.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  if (utils::Status s = b->SaveToOSS(); !s.ok()) {
    utils::LogError("{}", s.message());
    cons::WriteJson(c, cons::STATUS_UNKNOWN_ERROR);
    return;
  }
  cons::WriteJson(c, cons::STATUS_OK);
}

}  // namespace storage
