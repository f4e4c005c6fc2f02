/*
 * Writes a progress record to its table with one upsert. Both record types go through the same
 * helper and differ only in the table name they pass.
 */
#include "filesystem/progress.h"

namespace filesystem {

namespace {

utils::Status Upsert(std::string_view table, const TransferProgress& p) {
  if (drivers::SQLDB == nullptr) return utils::Status::Error("database not initialised");
  // A placeholder cannot stand for a table name, so it is concatenated; it comes only from the
  // kTableName constants. The six values bind by position and must follow the column list's order.
  std::string sql = "INSERT INTO " + std::string(table) +
                    " (fileHash, blocksCount, finishedCount, progress, timestamp, statusFailed)"
                    " VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE"
                    " finishedCount = VALUES(finishedCount), progress = VALUES(progress),"
                    " timestamp = VALUES(timestamp), statusFailed = VALUES(statusFailed)";
  auto r = drivers::SQLDB->Exec(sql, p.FileHash, p.BlocksCount, p.FinishedCount, p.Progress,
                                p.Timestamp, p.StatusFailed);
  return r.status();
}

}  // namespace

utils::Status FileUploadProgress::UpdateProgress() const {
  return Upsert(kTableName, *this);
}

utils::Status FileDownloadProgress::UpdateProcess() const {
  return Upsert(kTableName, *this);
}

}  // namespace filesystem
