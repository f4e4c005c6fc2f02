// A tag on a journal file (biz_file_tag). The table is registered; nothing in the server reads
// or writes tags yet, but the operations are offered.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace meta {

struct BizFileTag {
  static constexpr std::string_view kTableName = "biz_file_tag";

  std::string Id;       // at most 64 characters; the key, given by the program
  std::string FileId;   // at most 128 characters: the tagged journal entry
  std::string FileTag;  // at most 20 characters

  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kKey);
    c("fileId", FileId);
    c("fileTag", FileTag);
  }
  // JSON keys are the field names.
  template <class F>
  void JsonFields(F& f) const {
    f("Id", Id);
    f("FileId", FileId);
    f("FileTag", FileTag);
  }

  bool Validate() const;
  utils::Status Insert();
  utils::Status Update() { return utils::OkStatus(); }
  utils::Result<std::vector<std::string>> QueryIds();
  utils::Result<std::vector<std::string>> GetIds() { return QueryIds(); }
  // One transaction: each element that passes Validate is inserted, the others are skipped.
  utils::Status InsertArray(const nlohmann::json& list);
  // Deletes the rows with the given ids (one statement, each id bound).
  utils::Status Delete(const std::vector<std::string>& ids);
  // Sends every local tag id to the cloud ("/sync/tag") and applies its answer.
  utils::Status Sync();
};

// Keys "Id", "FileId", "FileTag" matched without regard to case.
utils::Result<BizFileTag> BizFileTagFromJson(const nlohmann::json& j);

}  // namespace meta
