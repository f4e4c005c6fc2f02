// Transfer progress: after every reported block a manager's report worker makes one record
// and its progress writer upserts it, so each table holds one row per file showing the last
// report. The rows are for whoever inspects the database; the system never reads them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace filesystem {

// Fields shared by both records, in column order.
struct TransferProgress {
  std::string FileHash;
  int64_t BlocksCount = 0;
  int64_t FinishedCount = 0;
  float Progress = 0;  // FinishedCount / BlocksCount in single precision
  int64_t Timestamp = 0;
  bool StatusFailed = false;

  template <class C>
  void DbColumns(C& c) {
    c("fileHash", FileHash, drivers::kKey);
    c("blocksCount", BlocksCount);
    c("finishedCount", FinishedCount);
    c("progress", Progress);
    c("timestamp", Timestamp);
    c("statusFailed", StatusFailed);
  }
};

// finished / blocks with both counts converted to single precision first (7 of 10 -> 0.7f);
// 0 for a file without blocks.
inline float ProgressOf(int64_t finished, int64_t blocks) {
  if (blocks <= 0) return 0;
  return static_cast<float>(finished) / static_cast<float>(blocks);
}

// Row of upd_file_progress.
struct FileUploadProgress : TransferProgress {
  static constexpr std::string_view kTableName = "upd_file_progress";
  // One upsert; blocksCount keeps the value of the row's first write.
  utils::Status UpdateProgress() const;
};

// Row of dld_file_progress.
struct FileDownloadProgress : TransferProgress {
  static constexpr std::string_view kTableName = "dld_file_progress";
  utils::Status UpdateProcess() const;
};

// A record of the current counts, stamped now.
template <class P>
P MakeProgress(const std::string& fileHash, int64_t blocks, int64_t finished, bool failed) {
  P p;
  p.FileHash = fileHash;
  p.BlocksCount = blocks;
  p.FinishedCount = finished;
  p.Progress = ProgressOf(finished, blocks);
  p.Timestamp = static_cast<int64_t>(std::time(nullptr));
  p.StatusFailed = failed;
  return p;
}

}  // namespace filesystem
