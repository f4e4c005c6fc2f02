// Content-addressed blocks: every stored file is cut into blocks of at most 4 MiB, each named
// by its block hash, stored once in the object store and recorded in oss_block_meta (hash ->
// object-store id). A file is its ordered list of block hashes in oss_file_blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace block {

inline constexpr int64_t kMaxBlockSize = 4194304;  // 4 MiB

// One row of oss_block_meta (registered without a key: at most one row per hash, kept so by
// the database's unique key).
struct Block {
  static constexpr std::string_view kTableName = "oss_block_meta";

  std::string BlockHash;
  int64_t BlockSize = 0;
  std::string Buffer;  // the content; not stored in the table
  std::string OssId;   // object-store id of the block's blob; empty until known

  template <class C>
  void DbColumns(C& c) {
    c("blockHash", BlockHash);
    c("blockSize", BlockSize);
    c("ossId", OssId);
  }

  // Stores the block once: nothing happens when its hash is recorded already; otherwise the
  // blob is stored and its row inserted (a row another writer inserted meanwhile counts as
  // success). A failed insert removes the new blob again.
  utils::Status SaveToOSS();
  // Fills BlockHash, BlockSize and OssId from the row of BlockHash.
  utils::Status GetBlockMeta();
  // The rows of the given hashes, read a few hundred at a time (a hash without a row is just
  // absent from the result, in no particular order).
  static utils::Result<std::vector<Block>> GetBlockMetas(const std::vector<std::string>& hashes);
  // Buffer = the blob of OssId.
  utils::Status GetFromOss();
  utils::Status GetFromOssByBlockHash();
  // Whether oss_block_meta has a row for BlockHash.
  utils::Result<bool> CheckExists();
  utils::Result<bool> IsDownload() { return CheckExists(); }

  // ---- the cloud's block server ----
  // Whether the block server holds the block (the "data" entry of its check reply).
  utils::Result<bool> IsUploaded();
  // Buffer/BlockSize = the block server's content for BlockHash, gunzipped when `compression`.
  // The content must be at most 4 MiB and hash to BlockHash; on any failure the block is left
  // as it was.
  utils::Status DownloadFromCloud(bool compression);
  // As DownloadFromCloud, receiving into `room`, whose storage is reused (a worker that keeps
  // one room for all its blocks allocates no fresh 4 MiB per block). On success Buffer holds
  // the block and `room` what Buffer held before; on failure Buffer is unchanged and the
  // content of `room` undefined (its storage stays).
  //
  // `received`, when given, is called once the block server's answer is in (whatever it was,
  // before anything is decompressed or hashed): the content is then checked after it rather
  // than while it arrives, so that a caller sharing a limited number of fetches can hand its
  // fetch on before the check.
  utils::Status DownloadFromCloudInto(bool compression, std::string& room,
                                      const std::function<void()>& received = nullptr);
  // Sends Buffer (gzip-compressed when `compression`) with its hash and uncompressed size.
  utils::Status UploadToCloud(bool compression);
};

// A block of exactly `block`, after checking it: 1 <= blockSize <= 4 MiB and equal to the
// length ("bad block"), and its hash equal to `blockHash` ("block check failed"). The bytes
// are copied, so the caller may reuse its buffer at once.
utils::Result<Block> NewFileBlock(std::string_view blockHash, int64_t blockSize, std::string_view block);
// A block of `block` (at most 4 MiB, else "bad block size"; empty accepted), hash computed.
utils::Result<Block> NewBytesBlock(std::string_view block);
// As NewBytesBlock, taking the bytes over instead of copying them.
utils::Result<Block> NewOwnedBlock(std::string&& block);

// One row of oss_file_blocks: one place of a file's block list.
struct FileBlock {
  static constexpr std::string_view kTableName = "oss_file_blocks";

  int64_t Id = 0;  // made by the database on insert
  std::string FileHash;
  int64_t BlockIndex = 0;
  std::string BlockHash;
  Block BlockData;            // not stored
  bool UploadStatus = false;  // not stored; set by MarkBlockUploaded/Downloaded

  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kAutoIncrement);
    c("fileHash", FileHash);
    c("blockIndex", BlockIndex);
    c("blockHash", BlockHash);
  }

  bool Validate() const;
};

// All the blocks of one file, in block order (index values are whoever built the list's).
struct FileBlocks {
  std::string FileHash;
  std::vector<std::shared_ptr<FileBlock>> BlockList;

  // Writes the list unless the same list (same hashes at the same positions) is stored;
  // a different stored list fails with "possible hash collision for file <hash>".
  utils::Status Save();
  // Appends the stored rows of FileHash in block order.
  utils::Status GetBlocksMeta();
  // The stored block hashes of FileHash in block order (empty when none).
  utils::Result<std::vector<std::string>> GetByFileHash() const;
  // Marks every place holding `blockHash`; gives how many were marked.
  int64_t MarkBlockUploaded(std::string_view blockHash);
  int64_t MarkBlockDownloaded(std::string_view blockHash);

  // Appends one place.
  void Add(int64_t index, std::string blockHash);
};

// White space trimmed from both ends (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

// The database all block operations use (drivers::SQLDB), or an error when start-up has not
// set it.
utils::Result<drivers::SqlDb*> DB();

}  // namespace block
