// The metadata of one stored file: one row of oss_file_meta per file hash, and the JSON form
// of file metadata in the exchanges with the cloud's meta server.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/status.h"

namespace meta {

struct OssFileMeta {
  static constexpr std::string_view kTableName = "oss_file_meta";

  std::string FileHash;
  int64_t FileSize = 0;
  std::string ContentType;
  std::string CreatorId;
  int64_t CreateTime = 0;  // Unix seconds
  int64_t BlockCount = 0;

  template <class C>
  void DbColumns(C& c) {
    c("fileHash", FileHash);
    c("fileSize", FileSize);
    c("contentType", ContentType);
    c("creatorId", CreatorId);
    c("createTime", CreateTime);
    c("blockCount", BlockCount);
  }
  template <class F>
  void JsonFields(F& f) const {
    f("fileHash", FileHash);
    f("fileSize", FileSize);
    f("contentType", ContentType);
    f("creatorId", CreatorId);
    f("createTime", CreateTime);
    f("blockCount", BlockCount);
  }

  // Fills the record from the row of FileHash (no row / several rows: the mapper's error).
  utils::Status Get();
  // Whether FileHash has a row; two or more fail with "More than one file meta info found.".
  utils::Result<bool> Exists();
  // Inserts the record unless FileHash has a row already: recorded metadata is never
  // overwritten, whatever this record says.
  utils::Status Insert();
  bool Validate() const;
  // In one transaction: each element of `list` (objects with the JSON keys) that passes
  // Validate is inserted unless its hash has a row; the others are logged and skipped.
  utils::Status InsertArray(const nlohmann::json& list);

  // The record as the system prints it in messages: {hash size type creator time count}.
  std::string Text() const;
};

// Reads one JSON object with the record's keys; wrong value types fail.
utils::Result<OssFileMeta> OssFileMetaFromJson(const nlohmann::json& j);

}  // namespace meta
