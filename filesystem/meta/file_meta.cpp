/*
 * Reads, checks and records rows of oss_file_meta by file hash. Both insert paths look for an
 * existing row first and treat a duplicate-key refusal as success, so the metadata recorded first
 * stands. Insert serialises callers of the same hash through a process-wide keyed lock, while
 * InsertArray decodes its whole list before opening one transaction for all the records.
 */
#include "filesystem/meta/file_meta.h"

#include <fmt/format.h>

#include "filesystem/block/block.h"
#include "filesystem/block/keylock.h"
#include "filesystem/meta/jsonread.h"
#include "utils/log.h"

namespace meta {

namespace {
// The function-local static is built on first use, and the language makes that initialisation
// thread-safe; all callers share this one set of locks.
block::KeyedMutex& MetaLocks() {
  static block::KeyedMutex m;
  return m;
}

constexpr const char* kCount = "select count(*) from oss_file_meta where fileHash = ?";

// Takes a Queryer so that it runs on the database or inside an open transaction. In InsertArray it
// thus sees rows inserted earlier in the same transaction, and a hash listed twice is inserted
// once. A count of 2 is an error, not "exists".
utils::Result<bool> ExistsOn(drivers::Queryer& q, const std::string& hash) {
  auto n = q.SelectInt(kCount, hash);
  if (!n.ok()) return n.status();
  if (*n > 1) return utils::Status::Error("More than one file meta info found.");
  return *n == 1;
}
}  // namespace

std::string OssFileMeta::Text() const {
  // Doubled braces print as single ones, giving text such as "{abc 5 text/plain u1 1700 2}".
  return fmt::format("{{{} {} {} {} {} {}}}", FileHash, FileSize, ContentType, CreatorId, CreateTime, BlockCount);
}

// FileHash must be set beforehand: it selects the row that is read into this object.
utils::Status OssFileMeta::Get() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  return (*db)->SelectOne(*this, "select * from oss_file_meta where fileHash = ?", FileHash);
}

utils::Result<bool> OssFileMeta::Exists() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  return ExistsOn(**db, FileHash);
}

utils::Status OssFileMeta::Insert() {
  auto db = block::DB();
  if (!db.ok()) return db.status();
  // The check and the insert of one hash never interleave with another caller's here; the
  // table's unique key refuses what another process inserted meanwhile, and the metadata
  // recorded first stands either way.
  auto guard = MetaLocks().Lock(FileHash);
  auto e = ExistsOn(**db, FileHash);
  if (!e.ok()) return e.status();
  if (*e) return utils::OkStatus();
  utils::Status st = (*db)->Insert(*this);
  if (drivers::IsDuplicateEntry(st)) return utils::OkStatus();
  return st;
}

// InsertArray uses this to pass over incomplete records; Insert does not call it, so its callers
// must check for themselves.
bool OssFileMeta::Validate() const {
  return !block::TrimSpace(FileHash).empty() && !block::TrimSpace(ContentType).empty() &&
         !block::TrimSpace(CreatorId).empty() && FileSize > 0 && BlockCount > 0 && CreateTime > 0;
}

utils::Result<OssFileMeta> OssFileMetaFromJson(const nlohmann::json& j) {
  if (!j.is_object())
    return utils::Status::Errorf("json: cannot unmarshal {} into a file meta object", j.type_name());
  OssFileMeta m;
  // All six reads run before the loop starts; the loop then returns the first failure in the order
  // listed.
  for (utils::Status s : {jsonread::Text(j, "fileHash", m.FileHash), jsonread::Int(j, "fileSize", m.FileSize),
                          jsonread::Text(j, "contentType", m.ContentType),
                          jsonread::Text(j, "creatorId", m.CreatorId),
                          jsonread::Int(j, "createTime", m.CreateTime), jsonread::Int(j, "blockCount", m.BlockCount)})
    if (!s.ok()) return s;
  return m;
}

utils::Status OssFileMeta::InsertArray(const nlohmann::json& list) {
  // Null is accepted as an empty list.
  if (!list.is_array() && !list.is_null())
    return utils::Status::Errorf("json: cannot unmarshal {} into a list of file meta", list.type_name());
  std::vector<OssFileMeta> recs;
  if (list.is_array())
    for (const auto& e : list) {
      auto m = OssFileMetaFromJson(e);
      if (!m.ok()) return m.status();
      recs.push_back(std::move(*m));
    }
  auto db = block::DB();
  if (!db.ok()) return db.status();
  auto tx = (*db)->Begin();
  if (!tx.ok()) return tx.status();
  for (OssFileMeta& m : recs) {
    // An invalid record is skipped and the rest go on, whereas a record that fails to decode above
    // rejects the list before anything is written.
    if (!m.Validate()) {
      utils::LogDebug("{} failed to valide ", m.Text());
      continue;
    }
    utils::LogDebug("insert OssFileMeta {}", m.Text());
    auto e = ExistsOn(**tx, m.FileHash);
    if (!e.ok()) return e.status();
    if (*e) continue;
    utils::Status st = (*tx)->Insert(m);
    // A row another writer made meanwhile: its metadata stands (the statement alone failed).
    if (!st.ok() && !drivers::IsDuplicateEntry(st)) return st;
  }
  if (utils::Status st = (*tx)->Commit(); !st.ok()) {
    if (utils::Status rb = (*tx)->Rollback(); !rb.ok()) utils::LogWarn("rollback failed: {}", rb.message());
    return st;
  }
  return utils::OkStatus();
}

}  // namespace meta
