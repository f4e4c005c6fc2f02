#include "filesystem/block/block.h"

#include <algorithm>

#include <fmt/format.h>

#include "drivers/oss/oss.h"
#include "filesystem/block/keylock.h"
#include "utils/hash.h"
#include "utils/strings.h"

namespace block {

namespace {
// One writer at a time per block hash and per file hash in this process: the check and the
// write of one key never interleave with another caller's (the database's unique keys cover
// other processes).
KeyedMutex& BlockLocks() {
  static KeyedMutex m;
  return m;
}
KeyedMutex& ListLocks() {
  static KeyedMutex m;
  return m;
}

utils::Result<oss::Storage*> Store() {
  if (!oss::OSSClient) return utils::Status::Error("object store is not set up");
  return oss::OSSClient;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) { return utils::TrimSpace(s); }

utils::Result<drivers::SqlDb*> DB() {
  if (!drivers::SQLDB) return utils::Status::Error("database is not set up");
  return drivers::SQLDB;
}

utils::Result<Block> NewFileBlock(std::string_view blockHash, int64_t blockSize, std::string_view block) {
  if (blockSize < 1 || blockSize > kMaxBlockSize || blockSize != int64_t(block.size()))
    return utils::Status::Error("bad block");
  Block b;
  b.Buffer.assign(block.data(), block.size());
  if (utils::CalcBlockHash(b.Buffer) != blockHash) return utils::Status::Error("block check failed");
  b.BlockHash = std::string(blockHash);
  b.BlockSize = blockSize;
  return b;
}

utils::Result<Block> NewOwnedBlock(std::string&& block) {
  if (int64_t(block.size()) > kMaxBlockSize) return utils::Status::Error("bad block size");
  Block b;
  b.BlockHash = utils::CalcBlockHash(block);
  b.BlockSize = int64_t(block.size());
  b.Buffer = std::move(block);
  return b;
}

utils::Result<Block> NewBytesBlock(std::string_view block) {
  if (int64_t(block.size()) > kMaxBlockSize) return utils::Status::Error("bad block size");
  return NewOwnedBlock(std::string(block));
}

utils::Result<bool> Block::CheckExists() {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto h = (*db)->SelectStr("select blockHash from oss_block_meta where blockHash = ?", BlockHash);
  if (!h.ok()) return h.status();
  return !h->empty();
}

utils::Status Block::SaveToOSS() {
  auto db = DB();
  if (!db.ok()) return db.status();
  auto store = Store();
  if (!store.ok()) return store.status();
  auto guard = BlockLocks().Lock(BlockHash);
  auto have = (*db)->SelectStr("select blockHash from oss_block_meta where blockHash = ?", BlockHash);
  if (!have.ok()) return have.status();
  if (!have->empty()) return utils::OkStatus();  // stored once already
  auto id = (*store)->PostFileBlock(Buffer);
  if (!id.ok()) return id.status();
  OssId = *id;
  utils::Status st = (*db)->Insert(*this);
  if (st.ok()) return st;
  // Another process recorded the same hash after the check: its row stands, and this
  // block keeps the id of the blob it stored.
  if (drivers::IsDuplicateEntry(st)) return utils::OkStatus();
  (void)(*store)->Delete(*id);
  return st;
}

utils::Status Block::GetBlockMeta() {
  if (BlockHash.empty()) return utils::Status::Error("blockHash must be present.");
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectOne(*this, "select * from oss_block_meta where blockHash = ?", BlockHash);
}

utils::Result<std::vector<Block>> Block::GetBlockMetas(const std::vector<std::string>& hashes) {
  std::vector<Block> out;
  if (hashes.empty()) return out;
  auto db = DB();
  if (!db.ok()) return db.status();
  constexpr size_t kPerStatement = 500;
  for (size_t at = 0; at < hashes.size(); at += kPerStatement) {
    std::vector<std::string> part(hashes.begin() + at,
                                  hashes.begin() + std::min(hashes.size(), at + kPerStatement));
    std::string sql = "select * from oss_block_meta where blockHash in (";
    for (size_t i = 0; i < part.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    std::vector<Block> rows;
    if (utils::Status s = (*db)->Select(rows, sql, part); !s.ok()) return s;
    for (auto& r : rows) out.push_back(std::move(r));
  }
  return out;
}

utils::Status Block::GetFromOss() {
  if (OssId.empty()) return utils::Status::Error("ossId must be present.");
  auto store = Store();
  if (!store.ok()) return store.status();
  auto data = (*store)->GetFile(OssId);
  if (!data.ok()) return data.status();
  Buffer = std::move(*data);
  return utils::OkStatus();
}

utils::Status Block::GetFromOssByBlockHash() {
  if (utils::Status s = GetBlockMeta(); !s.ok()) return s;
  return GetFromOss();
}

bool FileBlock::Validate() const {
  return !TrimSpace(FileHash).empty() && !TrimSpace(BlockHash).empty() && BlockIndex > 0;
}

void FileBlocks::Add(int64_t index, std::string blockHash) {
  auto fb = std::make_shared<FileBlock>();
  fb->FileHash = FileHash;
  fb->BlockIndex = index;
  fb->BlockHash = std::move(blockHash);
  BlockList.push_back(std::move(fb));
}

namespace {

// Same hashes at the same positions (index values are not compared).
utils::Status CompareStored(const std::vector<FileBlock>& rows, const FileBlocks& list) {
  bool same = rows.size() == list.BlockList.size();
  for (size_t i = 0; same && i < rows.size(); ++i)
    same = rows[i].BlockHash == list.BlockList[i]->BlockHash;
  if (same) return utils::OkStatus();
  return utils::Status::Errorf("possible hash collision for file {}", list.FileHash);
}

// Rows per INSERT of a block list: whole powers of two, so that lists of any length share a
// few statement texts (each prepared once per connection). A 1 GiB file (256 places) is one
// statement; the largest stays far below the server's limit on placeholders.
constexpr size_t kMaxRowsPerInsert = 512;

// Inserts the places of `list` in list order inside `tx` and gives their ids in the same
// order. The rows of one multi-row INSERT get ascending ids in row order; they are read back
// rather than assumed consecutive, which the server promises only in some lock modes.
utils::Status InsertRows(drivers::Tx& tx, const std::vector<std::shared_ptr<FileBlock>>& list,
                         std::vector<int64_t>& ids) {
  ids.clear();
  ids.reserve(list.size());
  std::vector<drivers::Value> args;
  for (size_t from = 0; from < list.size();) {
    size_t rows = kMaxRowsPerInsert;
    while (rows > list.size() - from) rows /= 2;
    std::string sql = "insert into oss_file_blocks (fileHash, blockIndex, blockHash) values ";
    sql.reserve(sql.size() + rows * 8);
    args.clear();
    args.reserve(3 * rows);
    for (size_t i = 0; i < rows; ++i) {
      const FileBlock& b = *list[from + i];
      sql += i ? ",(?,?,?)" : "(?,?,?)";
      args.push_back(drivers::Value::Text(b.FileHash));
      args.push_back(drivers::Value::Int(b.BlockIndex));
      args.push_back(drivers::Value::Text(b.BlockHash));
    }
    drivers::Call call{sql, args};
    if (utils::Status s = tx.Run(call); !s.ok()) return s;
    // Read back by file hash, so that rows another writer inserted meanwhile are never taken
    // for ours; a list whose places name other file hashes falls back to consecutive ids,
    // what the server's default lock mode gives one multi-row INSERT.
    std::vector<int64_t> got;
    if (utils::Status s = tx.SelectColumn(
            got, "select id from oss_file_blocks where fileHash = ? and id >= ? order by id asc limit ?",
            list[from]->FileHash, int64_t(call.insertId), int64_t(rows));
        !s.ok())
      return s;
    if (got.size() != rows) {
      got.clear();
      for (size_t i = 0; i < rows; ++i) got.push_back(int64_t(call.insertId + i));
    }
    ids.insert(ids.end(), got.begin(), got.end());
    from += rows;
  }
  return utils::OkStatus();
}

}  // namespace

utils::Status FileBlocks::Save() {
  if (BlockList.empty() || FileHash.empty()) return utils::Status::Error("invalid file blocks");
  for (const auto& b : BlockList)
    if (!b) return utils::Status::Error("invalid file blocks");
  auto db = DB();
  if (!db.ok()) return db.status();
  auto guard = ListLocks().Lock(FileHash);
  const char* kRows = "select * from oss_file_blocks where fileHash = ? order by blockIndex asc";
  std::vector<FileBlock> rows;
  if (utils::Status s = (*db)->Select(rows, kRows, FileHash); !s.ok()) return s;
  if (!rows.empty()) return CompareStored(rows, *this);

  utils::Status insertErr;
  {
    auto tx = (*db)->Begin();
    if (!tx.ok()) return tx.status();
    std::vector<int64_t> ids;
    insertErr = InsertRows(**tx, BlockList, ids);
    if (insertErr.ok()) {
      if (utils::Status s = (*tx)->Commit(); !s.ok()) {
        (void)(*tx)->Rollback();
        return s;
      }
      for (size_t i = 0; i < ids.size(); ++i) BlockList[i]->Id = ids[i];
      return utils::OkStatus();
    }
    (void)(*tx)->Rollback();
  }
  // Another process wrote a list for this file after the check: judge that list like one
  // found by the check.
  if (drivers::IsDuplicateEntry(insertErr)) {
    rows.clear();
    if (utils::Status s = (*db)->Select(rows, kRows, FileHash); !s.ok()) return s;
    if (!rows.empty()) return CompareStored(rows, *this);
  }
  return insertErr;
}

utils::Status FileBlocks::GetBlocksMeta() {
  auto db = DB();
  if (!db.ok()) return db.status();
  return (*db)->Select(BlockList, "select * from oss_file_blocks where fileHash = ? order by blockIndex asc",
                       FileHash);
}

utils::Result<std::vector<std::string>> FileBlocks::GetByFileHash() const {
  auto db = DB();
  if (!db.ok()) return db.status();
  std::vector<std::string> out;
  utils::Status s = (*db)->SelectColumn(
      out, "select blockHash from oss_file_blocks where fileHash = ? order by blockIndex asc", FileHash);
  if (!s.ok()) return s;
  return out;
}

int64_t FileBlocks::MarkBlockUploaded(std::string_view blockHash) {
  int64_t n = 0;
  for (auto& b : BlockList)
    if (b && b->BlockHash == blockHash) {
      b->UploadStatus = true;
      ++n;
    }
  return n;
}

int64_t FileBlocks::MarkBlockDownloaded(std::string_view blockHash) { return MarkBlockUploaded(blockHash); }

}  // namespace block
