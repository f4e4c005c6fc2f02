// The file journal: the server's tree of named files and folders, one BizFileJournal entry per
// file or folder in biz_file_journal, each naming its content by file hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace meta {

struct BizFileJournal {
  static constexpr std::string_view kTableName = "biz_file_journal";

  std::string FileId;  // key: a new UUID text
  std::string FileName;
  std::string FilePath;  // normalised folder path followed by the name
  int64_t PathDepth = 0;
  bool IsDirectory = false;
  std::string OwnerId;
  std::string FileExtension;  // with its dot, or empty
  std::string FileCategory;
  std::string FileType;
  std::string FileHash;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;

  template <class C>
  void DbColumns(C& c) {
    c("fileId", FileId, drivers::kKey);
    c("fileName", FileName);
    c("filePath", FilePath);
    c("pathDepth", PathDepth);
    c("isDirectory", IsDirectory);
    c("ownerId", OwnerId);
    c("fileExtension", FileExtension);
    c("fileCategory", FileCategory);
    c("fileType", FileType);
    c("fileHash", FileHash);
    c("createTime", CreateTime);
    c("lastModifyTime", LastModifyTime);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("fileId", FileId);
    f("fileName", FileName);
    f("filePath", FilePath);
    f("pathDepth", PathDepth);
    f("isDirectory", IsDirectory);
    f("ownerId", OwnerId);
    f("fileExtension", FileExtension);
    f("fileCategory", FileCategory);
    f("fileType", FileType);
    f("fileHash", FileHash);
    f("createTime", CreateTime);
    f("lastModifyTime", LastModifyTime);
  }

  // Fills this entry for a file `fileName` (a folder when the name is blank) under `path`;
  // touches no table.
  BizFileJournal& New(const std::string& fileName, const std::string& fileHash, const std::string& ownerId,
                      std::string path);
  // Inserts the entry; a path that has an entry fails with "StorageFile name exists.".
  utils::Status Insert();
  utils::Status Get();            // by FileId
  utils::Status GetByFileName();  // by FileName (one row only)
  // A folder entry: the entry and everything under its path (compared literally); a file
  // entry: the row of FileId ("Nothing Deleted." when there is none). Only journal rows go.
  utils::Status Delete();
  // Commits the entry to the cloud's meta server ("/journal/commit", code 10200 expected).
  utils::Status Commit2Cloud();
  // Records FileHash as the ordered `blockHashes` (indexes from 0) and its metadata (size).
  utils::Status CommitFileMeta(const std::vector<std::string>& blockHashes, int64_t size);
  // Those of `hashArray` that have an oss_block_meta row (database order).
  utils::Result<std::vector<std::string>> GetBlockHashesFromBlockMeta(const std::vector<std::string>& hashArray);

  bool Validate() const;
  // The entries whose path begins with `path` (literally) at this entry's depth.
  utils::Result<std::vector<BizFileJournal>> ListByDir(const std::string& path);
  // Replaces the beginning `pathFrom` of every path that has it by `pathTo`; gives the rows changed.
  utils::Result<int64_t> RenameDir(const std::string& pathFrom, const std::string& pathTo);
  utils::Result<int64_t> MoveDir(const std::string& pathFrom, const std::string& pathTo) {
    return RenameDir(pathFrom, pathTo);
  }
  utils::Result<std::vector<std::string>> QueryIds();
  utils::Result<std::vector<std::string>> GetFileIds() { return QueryIds(); }
  // The given file hashes that no entry has, in the given order (repeats kept).
  utils::Result<std::vector<std::string>> Diff(const std::vector<std::string>& fileHashes);
  utils::Result<std::vector<std::string>> GetBlockHashesByFileHash();
  // The cloud's block hashes of FileId ("/meta/fileBlocks") less those stored here for FileHash.
  utils::Result<std::vector<std::string>> GetBlockHashesFromCloud();
  utils::Status SyncBlockMetaFromCloud() { return utils::OkStatus(); }
  // Sends every local fileId to the cloud ("/sync/journal") and applies its inserts and deletes.
  utils::Status Sync();

  // The entry as compact JSON, "<", ">" and "&" as themselves.
  std::string ToJson() const;
};

// Reads an entry from the cloud's JSON (keys as above, matched without regard to case).
utils::Result<BizFileJournal> BizFileJournalFromJson(const nlohmann::json& j);

// `s` with the LIKE wildcards "%" and "_" (and the escape "!") escaped by "!", followed by "%":
// the pattern of everything that begins with `s`, for "like ? escape '!'".
std::string PrefixPattern(std::string_view s);

}  // namespace meta
