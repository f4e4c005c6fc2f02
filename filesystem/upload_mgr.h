// The upload manager brings locally stored files to the cloud. A caller that stored a file
// builds its FileModel, hands it to AddFile and waits on the model's done signal (at most
// 600 seconds). A file worker commits the file's metadata to the meta server, which answers
// with the blocks it lacks; block workers send those blocks, the report worker counts them,
// and once every block of the cycle has reported the file leaves the table, so that its retry
// task offers it again and the next commit, answered 10200, finishes it.
//
// A block job goes through three stages, each taking the next job as soon as it handed one
// on: kUploadBlockWorkers check workers ask the block server whether it already holds the
// block (and read the row of one it lacks), one loader loads its bytes from the object
// store, and kUploadBlockWorkers sending workers send them. So the next blocks are checked
// and loaded while the current ones are on their way, never more than kUploadBlockWorkers
// checks and kUploadBlockWorkers sends at once, and only what names a block waits in the
// block queue: the bytes in memory are those being sent and at most one block more.
//
// Locks: the manager's lock guards the table of files in progress and is never held across a
// wait on the file queue; the block manager's lock is held across the waiting put into the
// block queue; no task holds both. The report worker holds the manager's lock across the
// progress put (the progress writer takes no lock, so that put always ends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/block_mgr.h"
#include "filesystem/file_model.h"
#include "filesystem/progress.h"
#include "utils/chan.h"

namespace filesystem {

inline constexpr int kUploadFileWorkers = 10;
inline constexpr int kUploadBlockWorkers = 5;

class UploadMgr {
 public:
  // Creates the queues and the block upload manager; Start runs the workers.
  UploadMgr();
  ~UploadMgr();  // Stop()
  UploadMgr(const UploadMgr&) = delete;
  UploadMgr& operator=(const UploadMgr&) = delete;

  // Starts, in this order: the progress writer, the report worker, the block workers, the
  // file workers, and the retry timer. Called once.
  void Start();
  // Ends every worker and retry task (files in progress are dropped). For tests and for an
  // orderly end of the process; safe to call twice.
  void Stop();

  // Starts a retry task for the model and returns at once: the task offers the model to the
  // file queue now and every second until the model is Finished.
  void AddFile(const FileModelPtr& model);
  // Offers the model once: true when it is in the table of files in progress.
  bool addFile(const FileModelPtr& model);

  // ---- inspection (tests, status) ----
  bool InProgress(const std::string& fileHash);
  size_t TableSize();
  size_t RetryTasks();
  BlockUploadMgr& BlockUpMgr() { return *blockUpMgr_; }
  // Retry period (1 second); tests may shorten it before Start.
  void SetRetryPeriod(std::chrono::milliseconds p) { retryPeriod_ = p; }

 private:
  void fileWorker();
  // Takes a job from the block queue and asks the block server whether it holds the block;
  // reads the row of a block it lacks and hands the block to the loader.
  void checkWorker();
  // Loads a block's bytes from the object store and hands the block to a sending worker as
  // soon as one is free.
  void loadWorker();
  // Sends a loaded block to the block server.
  void sendWorker();
  // Logs the load failure; the job reports as failed.
  void loadFailed(BlockModel& job, const utils::Status& st);
  // Drops the job's bytes and key and reports it.
  void finishBlock(const BlockModelPtr& job);
  void reportWorker();
  void progressWriter();
  void retryLoop();
  // The model leaves the table when it is the one held under its hash (manager's lock held).
  void removeLocked(const FileModelPtr& model);
  void report(const BlockModelPtr& job);
  // Makes the model's retry tasks offer it now instead of at their next tick.
  void nudge(const FileModelPtr& model);
  // After a failed block: the model is offered again by a retry task of its own; one is
  // started only when none runs, so failing cycles never multiply the tasks.
  void keepRetrying(const FileModelPtr& model);

  std::shared_mutex lock_;                        // guards inChan_ (taken for writing only)
  std::map<std::string, FileModelPtr> inChan_;    // files queued or waiting for block reports
  std::shared_ptr<utils::Chan<FileModelPtr>> uploadChan_;
  std::unique_ptr<BlockUploadMgr> blockUpMgr_;
  // Hand-overs between the stages (rendezvous: a job waits in the stage it finished).
  std::shared_ptr<utils::Chan<BlockModelPtr>> checkedChan_;  // blocks the block server lacks
  std::shared_ptr<utils::Chan<BlockModelPtr>> sendChan_;     // loaded blocks
  std::shared_ptr<utils::Chan<std::shared_ptr<FileUploadProgress>>> progressChan_;

  // Retry tasks: one timer entry per AddFile call (and one for a model whose block failed and
  // that had none left).
  struct RetryEntry {
    FileModelPtr model;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  std::vector<RetryEntry> retries_;
  std::chrono::milliseconds retryPeriod_{1000};

  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide upload manager: set by InitTransferManagers, never released.
extern UploadMgr* UPLOADMGR;

}  // namespace filesystem
