// The block half of a transfer manager: the key set of block jobs in flight, the block queue
// and the report queue. Its lock serialises AddBlock and is held across the waiting put into
// the block queue; no task holds it together with its manager's lock. The key set itself sits
// under a small lock of its own, so that a block worker removing a finished job's key never
// waits behind an AddBlock that waits for that worker to drain the queue.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "filesystem/block_model.h"
#include "utils/chan.h"

namespace filesystem {

// Queue sizes of each transfer manager.
inline constexpr size_t kFileQueueSize = 100;
inline constexpr size_t kBlockQueueSize = 100;
inline constexpr size_t kReportQueueSize = 10;
inline constexpr size_t kProgressQueueSize = 200;

class BlockTransferMgr {
 public:
  BlockTransferMgr();
  virtual ~BlockTransferMgr() = default;

  // Queues the job unless a job with its key is in flight; waits while the block queue is
  // full. False when nothing was queued (key in flight, or the queue closed).
  bool AddBlock(const BlockModelPtr& job);
  // Called by the block worker once a job is done: the key leaves the set, so a later cycle
  // can queue the block again and the set holds only jobs in flight.
  void Forget(const BlockModel& job);
  size_t KeysInFlight();

  std::shared_ptr<utils::Chan<BlockModelPtr>> BlockChan() const { return blockChan_; }
  std::shared_ptr<utils::Chan<BlockModelPtr>> DoneChan() const { return doneChan_; }
  void Close();

 private:
  std::mutex lock_;     // AddBlock, across the put
  std::mutex keysMu_;   // inChan_
  std::set<std::string> inChan_;  // keys of jobs in flight
  std::shared_ptr<utils::Chan<BlockModelPtr>> blockChan_;
  std::shared_ptr<utils::Chan<BlockModelPtr>> doneChan_;
};

class BlockUploadMgr : public BlockTransferMgr {};
class BlockDownloadMgr : public BlockTransferMgr {};

}  // namespace filesystem
