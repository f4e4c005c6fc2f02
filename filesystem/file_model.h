// File models: one stored file on its way to or from the cloud, its JSON form for the meta
// server, the metadata commit ("/meta/file/commit"), the recording of a downloaded file's
// metadata, and the discovery of files to download ("/sync/filemeta", "/sync/journaldetail").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filesystem/block/block.h"
#include "filesystem/meta/file_meta.h"
#include "utils/chan.h"
#include "utils/peer_watch.h"
#include "utils/status.h"

namespace filesystem {

// Whether the cloud's meta server answers: every call of the file models notes its outcome,
// so that retries against a meta server that is down log the outage once, not every time.
utils::PeerWatch& MetaServerWatch();

using OssFileMeta = meta::OssFileMeta;

// One file in transfer. Made by whoever hands the file to a manager and then shared (through
// std::shared_ptr) by that creator, the manager's workers and the upload retry tasks. Counters,
// the block list's marks and the cycle state are written only by the manager that holds the
// model, under that manager's lock.
struct FileModel {
  std::string FileHash;                     // key of the managers' tables; not in the JSON
  std::shared_ptr<OssFileMeta> FileMeta;    // "fileMeta"
  std::vector<std::string> BlockHashes;     // "blockHashes": block order, repeats kept
  int64_t BlocksCount = 0;                  // block positions of the file
  int64_t UnUploadedBlockCount = 0;         // distinct hashes the cloud last named missing
  int64_t FinishedCount = 0;                // block positions reported as transferred
  std::shared_ptr<block::FileBlocks> Blocks;
  std::atomic<bool> Finished{false};        // the cloud accepted the file (upload)
  std::shared_ptr<utils::Chan<int>> Done;   // capacity 1; receives 1 once an upload finished
  bool Compression = false;                 // "Compression": blocks travel gzip-compressed

  // ---- one transfer cycle (manager's lock) ----
  // The distinct block hashes of the current cycle whose reports are still to come: a cycle
  // ends when this empties, whatever the single reports said.
  std::set<std::string> Pending;
  bool CycleFailed = false;  // a block of the current cycle failed

  FileModel() = default;
  FileModel(const FileModel&) = delete;
  FileModel& operator=(const FileModel&) = delete;

  template <class F>
  void JsonFields(F& f) const {
    f("fileMeta", FileMeta);
    f("blockHashes", BlockHashes);
    f("Compression", Compression);
  }

  // Compact JSON with "<", ">" and "&" as themselves.
  std::string toJson() const;

  // Sends the model to the meta server. The list of missing block hashes (code 20502 with a
  // list), or no list: code 10200, or 20502 whose "data" is absent or null. A call that gets
  // no answer is noted in MetaServerWatch (which logs the outage) before it fails.
  utils::Result<std::optional<std::vector<std::string>>> commit() const;

  // Records the metadata of a downloaded file in oss_file_meta unless a row for the hash is
  // there already.
  utils::Status InsertIntoFileMeta();
  bool ValidateFileMeta() const;
  utils::Status insertFileMeta();

  // Hashes of every locally stored file ("select fileHash from oss_file_meta"); the model
  // itself is not read.
  utils::Result<std::vector<std::string>> GetFileMeta() const;

  // Positions of the block list marked as transferred.
  int64_t MarkedPositions() const;
};

using FileModelPtr = std::shared_ptr<FileModel>;

// A model for a locally stored file (its oss_file_meta row and block list), with a new done
// signal. Fails when the file has no metadata row or its block rows cannot be read.
utils::Result<FileModelPtr> NewFileModel(const std::string& fileHash, bool compression);

// A holder of file-metadata checks.
struct FsMgr {
  // Rows of oss_file_meta with the hash.
  utils::Result<int64_t> CheckFileMeta(const std::string& fileHash) const;
};

// Reply of "/sync/journaldetail".
struct FileBlockDetail {
  std::string FileHash;
  std::string BlockHash;
  double BlockIndex = 0;
};
struct FileModelDetailResp {
  int Code = 0;
  std::string Msg;
  std::vector<OssFileMeta> FileMeta;
  std::vector<FileBlockDetail> FileBlock;
};
// Decodes the reply; nullopt when it does not have that shape.
std::optional<FileModelDetailResp> ParseFileModelDetailResp(const std::string& body);

// The files that the cloud offers for download.
struct FileModels {
  std::vector<FileModelPtr> Models;

  // Asks the cloud which files to download (sending the local hashes), appends one model per
  // named file and fills them with their metadata and block lists.
  utils::Status InitFileMetaDownloader(const std::vector<std::string>& localHashes);
  // Fetches metadata and block lists for `fileHashes` and applies them to the list.
  utils::Status batchSyncFileMeta(const std::vector<std::string>& fileHashes);
};

}  // namespace filesystem
