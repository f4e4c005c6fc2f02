// The journal downloader brings files that the cloud holds and the server lacks onto the
// server: at start and then every 60 seconds it tells the cloud which files are stored here
// and queues the file models of the answer; one worker hands each to the download manager
// unless that file is already being downloaded (AddFile, under the manager's lock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/download_mgr.h"
#include "filesystem/file_model.h"
#include "apps/ready/workers.h"
#include "utils/pqueue.h"
#include "utils/status.h"

namespace ready {

inline constexpr int64_t GRAB_FILEMODEL_PRIORITY = 0;

struct DownloaderSettings {
  std::chrono::milliseconds period{60000};  // discovery timer
  std::chrono::milliseconds pause{5000};    // worker, empty queue
  filesystem::DownloadMgr* mgr = nullptr;   // DOWNLOADMGR unless set
};

class JournalDownloader {
 public:
  explicit JournalDownloader(DownloaderSettings s = {});
  ~JournalDownloader();  // Stop()
  JournalDownloader(const JournalDownloader&) = delete;
  JournalDownloader& operator=(const JournalDownloader&) = delete;

  // One discovery pass.
  utils::Status FileMetaGrabber();
  // Asks the cloud which files to fetch and queues their models.
  utils::Status PushToDownloadQueue(const std::vector<std::string>& localHashes);
  // The discovery loop (first pass at once) and the worker, each on a task of its own.
  void Start();
  void startDownloadWorkers();
  // Ends both tasks (tests; the process-wide one runs forever).
  void Stop();

  // One waiting entry per file hash: a pass that names a file already waiting puts nothing on
  // the queue (its model replaces the waiting one only when it brings the metadata and block
  // list that the waiting one lacks), so that while the download queue is full the queue holds
  // at most what the cloud names, whatever the number of passes.
  utils::PQueue<filesystem::FileModelPtr> queue;

  int64_t Passes() const { return passes_.load(); }
  int64_t Offered() const { return offered_.load(); }

 private:
  void discoveryLoop();
  void worker();
  filesystem::DownloadMgr* mgr() const;

  // Queues `m` unless its file is waiting already.
  void enqueue(const filesystem::FileModelPtr& m);
  // The model to hand over for a taken queue entry (the waiting one of its hash), no longer
  // waiting.
  filesystem::FileModelPtr take(const filesystem::FileModelPtr& queued);

  DownloaderSettings s_;
  std::atomic<int64_t> passes_{0}, offered_{0};
  std::mutex waitingMu_;
  std::map<std::string, filesystem::FileModelPtr> waiting_;  // guarded by waitingMu_
  WorkerThreads workers_;
};

// The hashes of every file stored on the server (oss_file_meta).
utils::Result<std::vector<std::string>> getLocalFileHashes();

// The process-wide downloader, set by InitDownloader and never replaced.
extern JournalDownloader* JOURNAL_DOWNLOADER;

// Start function: creates JOURNAL_DOWNLOADER and starts its loop and worker. Always ok.
utils::Status InitDownloader();
utils::Status InitDownloader(DownloaderSettings s);

}  // namespace ready
