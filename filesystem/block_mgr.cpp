/*
 * Keeps a block of a file from being queued twice while a job for it is in flight. AddBlock
 * records the job's key before the job enters the block queue, and Forget takes it out again. A
 * job that was queued but never forgotten therefore blocks later jobs with its key. Close shuts
 * the block and report queues together.
 */
#include "filesystem/block_mgr.h"

#include <fmt/format.h>

namespace filesystem {

std::string BlockModel::Key() const {
  return fmt::format("{}::{}", FileHash, BlockContent ? BlockContent->BlockHash : std::string());
}

BlockModelPtr NewBlockModel(const std::string& fileHash, const std::string& blockHash,
                            bool compression) {
  auto job = std::make_shared<BlockModel>();
  job->FileHash = fileHash;
  job->BlockContent = std::make_shared<block::Block>();
  job->BlockContent->BlockHash = blockHash;
  job->Compression = compression;
  return job;
}

BlockTransferMgr::BlockTransferMgr()
    : blockChan_(std::make_shared<utils::Chan<BlockModelPtr>>(kBlockQueueSize)),
      doneChan_(std::make_shared<utils::Chan<BlockModelPtr>>(kReportQueueSize)) {}

bool BlockTransferMgr::AddBlock(const BlockModelPtr& job) {
  std::string key = job->Key();
  std::lock_guard<std::mutex> l(lock_);
  {
    std::lock_guard<std::mutex> k(keysMu_);
    if (!inChan_.insert(key).second) return false;
  }
  // The key went in first, so a failed put must remove it, or KeysInFlight would count a job no
  // worker receives.
  if (!blockChan_->Send(job)) {
    std::lock_guard<std::mutex> k(keysMu_);
    inChan_.erase(key);
    return false;
  }
  return true;
}

void BlockTransferMgr::Forget(const BlockModel& job) {
  std::string key = job.Key();
  std::lock_guard<std::mutex> k(keysMu_);
  inChan_.erase(key);
}

size_t BlockTransferMgr::KeysInFlight() {
  std::lock_guard<std::mutex> k(keysMu_);
  return inChan_.size();
}

void BlockTransferMgr::Close() {
  blockChan_->Close();
  doneChan_->Close();
}

}  // namespace filesystem
