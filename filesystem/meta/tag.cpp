/*
 * Stores file tags in biz_file_tag and exchanges them with the cloud. Tags come in singly through
 * Insert or as a JSON list through InsertArray, which parses the list before it opens its
 * transaction. Sync collects the local ids with QueryIds and leaves the exchange to the helper
 * that the journal uses too.
 */
#include "filesystem/meta/tag.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/cloudsync.h"
#include "filesystem/meta/jsonread.h"
#include "utils/json.h"
#include "utils/log.h"

namespace meta {

bool BizFileTag::Validate() const {
  return !block::TrimSpace(FileId).empty() && !block::TrimSpace(FileTag).empty();
}

utils::Result<BizFileTag> BizFileTagFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return utils::Status::Errorf("json: cannot unmarshal {} into a file tag", j.type_name());
  BizFileTag t;
  // An absent key leaves its field empty and is no error here; a value of the wrong type is.
  for (utils::Status s : {jsonread::Text(j, "Id", t.Id), jsonread::Text(j, "FileId", t.FileId),
                          jsonread::Text(j, "FileTag", t.FileTag)})
    if (!s.ok()) return s;
  return t;
}

utils::Status BizFileTag::Insert() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  return (*db)->Insert(*this);
}

utils::Result<std::vector<std::string>> BizFileTag::QueryIds() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  std::vector<std::string> ids;
  if (utils::Status s = (*db)->SelectColumn(ids, "select id from biz_file_tag"); !s.ok()) return s;
  return ids;
}

namespace {
// Prints {"t1", "t2"} as "[t1 t2]" for the log.
std::string GoList(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }
}  // namespace

utils::Status BizFileTag::InsertArray(const nlohmann::json& list) {
  // Null passes as an empty list, while an object or a plain value is refused.
  if (!list.is_array() && !list.is_null())
    return utils::Status::Errorf("json: cannot unmarshal {} into a list of file tags", list.type_name());
  std::vector<BizFileTag> tags;
  if (list.is_array())
    for (const auto& e : list) {
      auto t = BizFileTagFromJson(e);
      // One unreadable element fails the whole list before anything is written, whereas a readable
      // one with blank fields is skipped further down.
      if (!t.ok()) return t.status();
      tags.push_back(std::move(*t));
    }
  auto db = block::DB();
  if (!db.ok()) return db.status();
  auto tx = (*db)->Begin();
  if (!tx.ok()) return tx.status();
  for (BizFileTag& t : tags) {
    std::string text = fmt::format("{{{} {} {}}}", t.Id, t.FileId, t.FileTag);
    if (!t.Validate()) {
      utils::LogDebug("{} failed to valide ", text);
      continue;
    }
    utils::LogDebug("insert journal tag {}", text);
    // The return comes before Commit, so tags inserted earlier in this call are not committed
    // either.
    if (utils::Status s = (*tx)->Insert(t); !s.ok()) return s;
  }
  if (utils::Status st = (*tx)->Commit(); !st.ok()) {
    // A failed rollback is just logged, so the caller still gets the commit's error, which is the
    // cause.
    if (utils::Status rb = (*tx)->Rollback(); !rb.ok()) utils::LogWarn("rollback failed: {}", rb.message());
    return st;
  }
  return utils::OkStatus();
}

utils::Status BizFileTag::Delete(const std::vector<std::string>& ids) {
  utils::LogDebug("server journal tag deleted array: {}", GoList(ids));
  if (ids.empty()) return utils::OkStatus();  // nothing named, nothing to delete
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // Ids without a row are passed over: unlike the journal's file deletion, removing nothing is a
  // success.
  auto n = (*db)->Exec("delete from biz_file_tag where id in (" + drivers::Placeholders(ids.size()) + ")", ids);
  return n.status();
}

utils::Status BizFileTag::Sync() {
  auto ids = QueryIds();
  if (!ids.ok()) return ids.status();
  return detail::SyncIdsWithCloud<BizFileTag>(cons::API.JOURNAL_TAG_SYNC, *ids, "file tag sync", "[]BizFileTag",
                                              BizFileTagFromJson,
                                              [](BizFileTag& t, const std::string& id) { t.Id = id; });
}

}  // namespace meta
