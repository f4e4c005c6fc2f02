// The download manager fetches files that the cloud holds and the server lacks. The journal
// downloader hands each file (its metadata and block list from the cloud) to AddFile; file
// workers queue one job per distinct block, block workers fetch what the local store lacks
// and store it, and the report worker counts the positions. There are twice as many block
// workers as downloads at once: a worker holds one of kDownloadBlockWorkers fetch slots only
// while it receives, so that one block's check and store overlap the next blocks' fetches
// and kDownloadBlockWorkers downloads stay in flight. The receiving rooms pass from worker
// to worker: only the rooms of blocks being fetched, checked or stored are kept. Once every
// job of the file has reported, the file leaves the table: complete files get their block
// list and then their metadata recorded; a file with a failed block is left for the next
// discovery pass.
//
// Locks: the manager's lock guards the table and is taken by AddFile only for the look-up
// and the entry (never across the wait on the file queue), and by the report worker for the
// whole handling of a report, database writes included; the block manager's lock is held
// across the waiting put into the block queue; no task holds both.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem/block_mgr.h"
#include "filesystem/file_model.h"
#include "filesystem/progress.h"
#include "utils/chan.h"

namespace filesystem {

inline constexpr int kDownloadFileWorkers = 10;
// Downloads at once (the fetch slots), and the block workers sharing them.
inline constexpr int kDownloadBlockWorkers = 10;
inline constexpr int kDownloadBlockThreads = 2 * kDownloadBlockWorkers;

class DownloadMgr {
 public:
  DownloadMgr();
  ~DownloadMgr();  // Stop()
  DownloadMgr(const DownloadMgr&) = delete;
  DownloadMgr& operator=(const DownloadMgr&) = delete;

  // Starts, in this order: the progress writer, the report worker, the block workers, the
  // file workers. Called once.
  void Start();
  void Stop();

  // True when the file is in progress (already, or now). A model without blocks is refused
  // (false): it would have nothing to report and never leave the table.
  bool AddFile(const FileModelPtr& model);

  bool InProgress(const std::string& fileHash);
  size_t TableSize();
  BlockDownloadMgr& BlockDownMgr() { return *blockDownMgr_; }

 private:
  void fileWorker();
  void blockWorker();
  void reportWorker();
  void progressWriter();
  void removeLocked(const FileModelPtr& model);
  void completeLocked(const FileModelPtr& model);
  void report(const BlockModelPtr& job);
  // A receiving room: one a worker gave back, else an empty one.
  std::string takeRoom();
  // Gives a room back for the next fetch while blocks wait in the block queue; dropped
  // otherwise.
  void giveRoom(std::string room);
  // Drops the rooms kept (a worker found the block queue empty).
  void dropRooms();

  std::shared_mutex lock_;
  std::map<std::string, FileModelPtr> inChan_;
  std::shared_ptr<utils::Chan<FileModelPtr>> downloadChan_;
  std::unique_ptr<BlockDownloadMgr> blockDownMgr_;
  std::shared_ptr<utils::Chan<std::shared_ptr<FileDownloadProgress>>> progressChan_;
  std::counting_semaphore<kDownloadBlockWorkers> fetchSlots_{kDownloadBlockWorkers};
  std::mutex roomsMu_;
  std::vector<std::string> rooms_;  // at most kDownloadBlockThreads

  std::atomic<bool> stopping_{false};
  bool started_ = false;
  std::vector<std::thread> threads_;
};

// Creates the download manager and starts its workers.
std::unique_ptr<DownloadMgr> NewDownloadMgr();

// The process-wide download manager: set by InitTransferManagers, never released.
extern DownloadMgr* DOWNLOADMGR;

}  // namespace filesystem
