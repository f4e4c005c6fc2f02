#include "filesystem/upload_mgr.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/log.h"

namespace filesystem {

UploadMgr* UPLOADMGR = nullptr;

UploadMgr::UploadMgr()
    : uploadChan_(std::make_shared<utils::Chan<FileModelPtr>>(kFileQueueSize)),
      blockUpMgr_(std::make_unique<BlockUploadMgr>()),
      checkedChan_(std::make_shared<utils::Chan<BlockModelPtr>>(0)),
      sendChan_(std::make_shared<utils::Chan<BlockModelPtr>>(0)),
      progressChan_(
          std::make_shared<utils::Chan<std::shared_ptr<FileUploadProgress>>>(kProgressQueueSize)) {}

UploadMgr::~UploadMgr() { Stop(); }

void UploadMgr::Start() {
  if (started_) return;
  started_ = true;
  threads_.emplace_back([this] { progressWriter(); });
  threads_.emplace_back([this] { reportWorker(); });
  for (int i = 0; i < kUploadBlockWorkers; ++i) threads_.emplace_back([this] { sendWorker(); });
  threads_.emplace_back([this] { loadWorker(); });
  for (int i = 0; i < kUploadBlockWorkers; ++i) threads_.emplace_back([this] { checkWorker(); });
  for (int i = 0; i < kUploadFileWorkers; ++i) threads_.emplace_back([this] { fileWorker(); });
  threads_.emplace_back([this] { retryLoop(); });
}

void UploadMgr::Stop() {
  {
    std::lock_guard<std::mutex> l(retryMu_);
    if (stopping_.exchange(true)) return;
  }
  retryCv_.notify_all();
  uploadChan_->Close();
  blockUpMgr_->Close();
  checkedChan_->Close();
  sendChan_->Close();
  progressChan_->Close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard<std::mutex> l(retryMu_);
  retries_.clear();
}

void UploadMgr::AddFile(const FileModelPtr& model) {
  if (!model) return;
  {
    std::lock_guard<std::mutex> l(retryMu_);
    if (stopping_) return;
    retries_.push_back(RetryEntry{model, std::chrono::steady_clock::now()});
  }
  retryCv_.notify_all();
}

bool UploadMgr::addFile(const FileModelPtr& model) {
  std::unique_lock<std::shared_mutex> l(lock_);
  if (inChan_.count(model->FileHash)) return true;
  if (!uploadChan_->TrySend(model)) return false;
  inChan_[model->FileHash] = model;
  return true;
}

bool UploadMgr::InProgress(const std::string& fileHash) {
  std::unique_lock<std::shared_mutex> l(lock_);
  return inChan_.count(fileHash) > 0;
}

size_t UploadMgr::TableSize() {
  std::unique_lock<std::shared_mutex> l(lock_);
  return inChan_.size();
}

size_t UploadMgr::RetryTasks() {
  std::lock_guard<std::mutex> l(retryMu_);
  return retries_.size();
}

void UploadMgr::removeLocked(const FileModelPtr& model) {
  auto it = inChan_.find(model->FileHash);
  if (it != inChan_.end() && it->second == model) inChan_.erase(it);
}

void UploadMgr::retryLoop() {
  std::unique_lock<std::mutex> l(retryMu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    std::vector<FileModelPtr> due;
    // A task ends when its model is Finished, tested when its next offer is due.
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->due <= now) {
        if (it->model->Finished.load()) {
          it = retries_.erase(it);
          continue;
        }
        due.push_back(it->model);
        it->due = now + retryPeriod_;
      }
      ++it;
    }
    if (!due.empty()) {
      // Offered without the retry lock: addFile takes the manager's lock, and the report
      // worker, holding the manager's lock, takes the retry lock in AddFile.
      l.unlock();
      for (const auto& m : due) addFile(m);
      l.lock();
      continue;
    }
    if (retries_.empty()) {
      retryCv_.wait(l, [&] { return stopping_ || !retries_.empty(); });
    } else {
      auto next = retries_.front().due;
      for (const auto& e : retries_) next = std::min(next, e.due);
      retryCv_.wait_until(l, next);
    }
  }
}

void UploadMgr::nudge(const FileModelPtr& model) {
  {
    std::lock_guard<std::mutex> l(retryMu_);
    auto now = std::chrono::steady_clock::now();
    for (auto& e : retries_) {
      if (e.model == model) e.due = now;
    }
  }
  retryCv_.notify_all();
}

void UploadMgr::keepRetrying(const FileModelPtr& model) {
  {
    std::lock_guard<std::mutex> l(retryMu_);
    if (stopping_) return;
    // Each failed cycle starting a task of its own would let the tasks grow with every cycle,
    // and with them the offers and the cycles: a block that can never be read took a core
    // and hundreds of thousands of tasks within minutes. The model's own task already offers
    // it every period until it is finished.
    for (const auto& e : retries_)
      if (e.model == model) return;
    retries_.push_back(RetryEntry{model, std::chrono::steady_clock::now() + retryPeriod_});
  }
  retryCv_.notify_all();
}

void UploadMgr::report(const BlockModelPtr& job) { blockUpMgr_->DoneChan()->Send(job); }

void UploadMgr::fileWorker() {
  while (auto next = uploadChan_->Recv()) {
    if (stopping_) break;
    FileModelPtr model = *next;
    auto res = model->commit();
    if (!res.ok()) {
      // A meta server that does not answer is logged by its watch, once per outage; the
      // retry task offers the file again every second meanwhile.
      if (!MetaServerWatch().Down()) utils::LogError("{}", res.message());
      std::unique_lock<std::shared_mutex> l(lock_);
      removeLocked(model);
      continue;
    }
    if (!res->has_value()) {
      // Accepted (10200, or 20502 without a list): the transfer is over.
      {
        std::unique_lock<std::shared_mutex> l(lock_);
        removeLocked(model);
      }
      model->Finished.store(true);
      if (model->Done) model->Done->TrySend(1);
      continue;
    }
    const std::vector<std::string>& missing = **res;
    utils::LogDebug("miss block hashes: [{}]", fmt::join(missing, " "));
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& h : missing) {
      if (seen.insert(h).second) distinct.push_back(h);
    }
    if (distinct.empty()) {
      // 20502 naming no block: nothing to send and nothing to wait for. The cycle ends at
      // once and the retry task commits again within a second; only an accepting answer
      // finishes the file.
      utils::LogWarn("commit of file [{}] answered missing blocks without naming one, committing again",
                     model->FileHash);
      std::unique_lock<std::shared_mutex> l(lock_);
      removeLocked(model);
      continue;
    }
    {
      // The cycle's pending set is complete before its first job can report.
      std::unique_lock<std::shared_mutex> l(lock_);
      model->UnUploadedBlockCount = static_cast<int64_t>(distinct.size());
      model->Pending = seen;
      model->CycleFailed = false;
    }
    for (const auto& h : distinct) {
      // Only what names the block waits in the block queue: its bytes are loaded just before
      // it is sent.
      auto job = NewBlockModel(model->FileHash, h, model->Compression);
      if (!blockUpMgr_->AddBlock(job)) {
        if (stopping_) return;
        utils::LogError("block [{}] of file [{}] is already in flight", h, model->FileHash);
        job->UploadStatus = false;
        report(job);
      }
    }
  }
}

void UploadMgr::finishBlock(const BlockModelPtr& job) {
  std::string().swap(job->BlockContent->Buffer);  // the bytes are not needed past here
  blockUpMgr_->Forget(*job);
  report(job);
}

void UploadMgr::loadFailed(BlockModel& job, const utils::Status& st) {
  // A block that cannot be loaded counts as a failed block of this cycle.
  utils::LogError("load block [{}] of file [{}] failed, {}", job.BlockContent->BlockHash, job.FileHash, st.message());
  job.UploadStatus = false;
}

void UploadMgr::checkWorker() {
  auto in = blockUpMgr_->BlockChan();
  while (auto next = in->Recv()) {
    if (stopping_) break;
    BlockModelPtr job = *next;
    job->UploadStatus = true;
    auto uploaded = job->BlockContent->IsUploaded();
    if (!uploaded.ok()) {
      utils::LogError("{}", uploaded.message());
      job->UploadStatus = false;
    } else if (!*uploaded) {
      // The block's row (where the object store holds it, its size) is read here, so that
      // the loader only fetches the bytes.
      if (auto st = job->BlockContent->GetBlockMeta(); !st.ok()) {
        loadFailed(*job, st);
      } else if (checkedChan_->Send(job)) {
        continue;  // to the loader, while this worker checks the next
      } else {
        job->UploadStatus = false;  // closing
      }
    }
    finishBlock(job);
  }
}

void UploadMgr::loadWorker() {
  while (auto next = checkedChan_->Recv()) {
    if (stopping_) break;
    BlockModelPtr job = *next;
    if (utils::Status st = job->BlockContent->GetFromOss(); !st.ok()) {
      loadFailed(*job, st);
    } else if (sendChan_->Send(job)) {
      continue;  // held here until a sending worker is free: the one loaded block not on its way
    } else {
      job->UploadStatus = false;  // closing
    }
    finishBlock(job);
  }
}

void UploadMgr::sendWorker() {
  while (auto next = sendChan_->Recv()) {
    if (stopping_) break;
    BlockModelPtr job = *next;
    if (auto st = job->BlockContent->UploadToCloud(job->Compression); !st.ok()) {
      utils::LogError("{}", st.message());
      job->UploadStatus = false;
    }
    finishBlock(job);
  }
}

void UploadMgr::reportWorker() {
  auto done = blockUpMgr_->DoneChan();
  while (auto next = done->Recv()) {
    if (stopping_) break;
    BlockModelPtr job = *next;
    std::unique_lock<std::shared_mutex> l(lock_);
    auto it = inChan_.find(job->FileHash);
    if (it == inChan_.end()) {
      utils::LogInfo("file containing the block not found!");
      continue;
    }
    FileModelPtr model = it->second;
    const std::string& bh = job->BlockContent->BlockHash;
    if (!model->Pending.erase(bh)) {
      utils::LogDebug("block [{}] of file [{}] reported outside its cycle", bh, model->FileHash);
      continue;
    }
    if (job->UploadStatus) {
      int64_t before = model->MarkedPositions();
      if (model->Blocks) model->Blocks->MarkBlockUploaded(bh);
      model->FinishedCount += model->MarkedPositions() - before;
      auto p = std::make_shared<FileUploadProgress>(MakeProgress<FileUploadProgress>(
          model->FileHash, model->BlocksCount, model->FinishedCount, false));
      utils::LogDebug("{}: {}%", model->FileHash, static_cast<int>(p->Progress * 100));
      progressChan_->Send(p);
    } else {
      auto p = std::make_shared<FileUploadProgress>(MakeProgress<FileUploadProgress>(
          model->FileHash, model->BlocksCount, model->FinishedCount, true));
      progressChan_->Send(p);
      model->CycleFailed = true;
      keepRetrying(model);
    }
    if (model->Pending.empty()) {
      // Every block the cycle's commit named has reported: the retry task offers the file
      // again, and the next commit either is accepted or names what is still missing. A
      // clean cycle is offered again at once; after a failure the retry tick paces it.
      removeLocked(model);
      if (!model->CycleFailed) nudge(model);
    }
  }
}

void UploadMgr::progressWriter() {
  while (auto next = progressChan_->Recv()) {
    if (auto st = (*next)->UpdateProgress(); !st.ok()) {
      utils::LogCritical("update progress failed, {}", st.message());
    }
  }
}

}  // namespace filesystem
