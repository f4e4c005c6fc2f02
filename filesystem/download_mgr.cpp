#include "filesystem/download_mgr.h"

#include <set>

#include "drivers/sqldb.h"
#include "utils/log.h"

namespace filesystem {

DownloadMgr* DOWNLOADMGR = nullptr;

DownloadMgr::DownloadMgr()
    : downloadChan_(std::make_shared<utils::Chan<FileModelPtr>>(kFileQueueSize)),
      blockDownMgr_(std::make_unique<BlockDownloadMgr>()),
      progressChan_(std::make_shared<utils::Chan<std::shared_ptr<FileDownloadProgress>>>(
          kProgressQueueSize)) {}

DownloadMgr::~DownloadMgr() { Stop(); }

std::unique_ptr<DownloadMgr> NewDownloadMgr() {
  auto m = std::make_unique<DownloadMgr>();
  m->Start();
  return m;
}

void DownloadMgr::Start() {
  if (started_) return;
  started_ = true;
  threads_.emplace_back([this] { progressWriter(); });
  threads_.emplace_back([this] { reportWorker(); });
  for (int i = 0; i < kDownloadBlockThreads; ++i) threads_.emplace_back([this] { blockWorker(); });
  for (int i = 0; i < kDownloadFileWorkers; ++i) threads_.emplace_back([this] { fileWorker(); });
}

void DownloadMgr::Stop() {
  if (stopping_.exchange(true)) return;
  downloadChan_->Close();
  blockDownMgr_->Close();
  progressChan_->Close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool DownloadMgr::AddFile(const FileModelPtr& model) {
  if (!model) return false;
  if (!model->Blocks || model->Blocks->BlockList.empty()) {
    utils::LogWarn("download file [{}] has no blocks, not queued", model->FileHash);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> l(lock_);
    if (inChan_.count(model->FileHash)) return true;
    inChan_[model->FileHash] = model;
  }
  // The wait on a full file queue happens without the lock, so the workers' reports go on.
  if (!downloadChan_->Send(model)) {
    std::unique_lock<std::shared_mutex> l(lock_);
    removeLocked(model);
    return false;
  }
  return true;
}

bool DownloadMgr::InProgress(const std::string& fileHash) {
  std::unique_lock<std::shared_mutex> l(lock_);
  return inChan_.count(fileHash) > 0;
}

size_t DownloadMgr::TableSize() {
  std::unique_lock<std::shared_mutex> l(lock_);
  return inChan_.size();
}

void DownloadMgr::removeLocked(const FileModelPtr& model) {
  auto it = inChan_.find(model->FileHash);
  if (it != inChan_.end() && it->second == model) inChan_.erase(it);
}

void DownloadMgr::report(const BlockModelPtr& job) { blockDownMgr_->DoneChan()->Send(job); }

void DownloadMgr::fileWorker() {
  while (auto next = downloadChan_->Recv()) {
    if (stopping_) break;
    FileModelPtr model = *next;
    // One job per distinct hash: a hash repeated within the file is fetched once and its one
    // report counts every position that carries it.
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& b : model->Blocks->BlockList) {
      if (seen.insert(b->BlockHash).second) distinct.push_back(b->BlockHash);
    }
    {
      std::unique_lock<std::shared_mutex> l(lock_);
      model->Pending = seen;
      model->CycleFailed = false;
    }
    for (const auto& h : distinct) {
      auto job = NewBlockModel(model->Blocks->FileHash, h, model->Compression);
      if (!blockDownMgr_->AddBlock(job)) {
        if (stopping_) return;
        utils::LogError("block [{}] of download file [{}] is already in flight", h, model->FileHash);
        job->DownloadStatus = false;
        report(job);
      }
    }
  }
}

std::string DownloadMgr::takeRoom() {
  std::lock_guard<std::mutex> l(roomsMu_);
  if (rooms_.empty()) return {};
  std::string r = std::move(rooms_.back());
  rooms_.pop_back();
  return r;
}

void DownloadMgr::giveRoom(std::string room) {
  std::lock_guard<std::mutex> l(roomsMu_);
  // Checked under the rooms' lock: a worker that finds the queue empty drops the rooms under
  // it too, so no room stays behind once every worker waits.
  if (room.capacity() == 0 || blockDownMgr_->BlockChan()->Size() == 0 ||
      rooms_.size() >= size_t(kDownloadBlockThreads))
    return;
  rooms_.push_back(std::move(room));
}

void DownloadMgr::dropRooms() {
  std::vector<std::string> gone;
  std::lock_guard<std::mutex> l(roomsMu_);
  gone.swap(rooms_);
}

void DownloadMgr::blockWorker() {
  auto in = blockDownMgr_->BlockChan();
  bool poolSized = false;
  for (;;) {
    auto next = in->TryRecv();
    if (!next) {
      // Nothing waiting: no room is kept while the workers wait for the next file.
      dropRooms();
      next = in->Recv();
      if (!next) break;
    }
    if (stopping_) break;
    if (!poolSized && drivers::SQLDB) {
      // Every block worker, the report worker and the progress writer run statements at once.
      drivers::SQLDB->KeepIdleAtLeast(kDownloadBlockThreads + 2);
      poolSized = true;
    }
    BlockModelPtr job = *next;
    block::Block& b = *job->BlockContent;
    job->DownloadStatus = true;
    auto have = b.IsDownload();
    if (!have.ok()) {
      job->DownloadStatus = false;
      utils::LogError("download error ,{}", have.message());
    } else if (!*have) {
      utils::LogDebug("one block downloader is running, and the blockHash is [{}]", b.BlockHash);
      // The fetch holds a slot, and the slot goes as soon as the answer is in: the content's
      // check (its hash, the gunzip of a compressed block) and the store run beside the next
      // blocks' fetches. A room given back by an earlier block saves a fresh 4 MiB (and its
      // page faults).
      fetchSlots_.acquire();
      std::string room = takeRoom();
      bool held = true;
      utils::Status st = b.DownloadFromCloudInto(job->Compression, room, [&] {
        fetchSlots_.release();
        held = false;
      });
      if (held) fetchSlots_.release();
      if (!st.ok()) {
        utils::LogError("down blockHash [{}] from cloud failed ,{}", b.BlockHash, st.message());
        job->DownloadStatus = false;
      } else {
        if (auto st2 = b.SaveToOSS(); !st2.ok()) {
          utils::LogError("blockHash [{}] save to oss failed , {}", b.BlockHash, st2.message());
          job->DownloadStatus = false;
        }
        utils::LogDebug("one block downloader is end, and the blockHash is [{}]", b.BlockHash);
      }
      // Stored: the bytes are not needed past here, their storage serves a next fetch.
      if (b.Buffer.capacity() > room.capacity()) room.swap(b.Buffer);
      giveRoom(std::move(room));
    }
    std::string().swap(b.Buffer);
    blockDownMgr_->Forget(*job);
    report(job);
  }
}

void DownloadMgr::completeLocked(const FileModelPtr& model) {
  // The block list first and the metadata only once it is saved: the metadata row is what
  // makes the file "local" (and no longer offered), so it must never stand without its list.
  if (auto st = model->Blocks->Save(); !st.ok()) {
    utils::LogError("save file_block error,{}", st.message());
    return;
  }
  if (auto st = model->InsertIntoFileMeta(); !st.ok()) {
    utils::LogError("save file_meta error,{}", st.message());
  }
}

void DownloadMgr::reportWorker() {
  auto done = blockDownMgr_->DoneChan();
  while (auto next = done->Recv()) {
    if (stopping_) break;
    BlockModelPtr job = *next;
    std::unique_lock<std::shared_mutex> l(lock_);
    auto it = inChan_.find(job->FileHash);
    if (it == inChan_.end()) {
      utils::LogInfo("download file [{}] containing the block not found!", job->FileHash);
      continue;
    }
    FileModelPtr model = it->second;
    const std::string& bh = job->BlockContent->BlockHash;
    if (!model->Pending.erase(bh)) {
      utils::LogDebug("block [{}] of download file [{}] reported twice", bh, model->FileHash);
      continue;
    }
    if (job->DownloadStatus) {
      int64_t before = model->MarkedPositions();
      model->Blocks->MarkBlockDownloaded(bh);
      model->FinishedCount += model->MarkedPositions() - before;
    } else {
      model->CycleFailed = true;
    }
    progressChan_->Send(std::make_shared<FileDownloadProgress>(MakeProgress<FileDownloadProgress>(
        model->FileHash, model->BlocksCount, model->FinishedCount, !job->DownloadStatus)));
    if (model->FinishedCount == model->BlocksCount) {
      completeLocked(model);
      removeLocked(model);
    } else if (model->Pending.empty()) {
      // Every job has reported and some block failed: the file leaves the table so that the
      // next discovery pass offers it again.
      utils::LogWarn("download file [{}] incomplete ({} of {} blocks), left for the next pass",
                     model->FileHash, model->FinishedCount, model->BlocksCount);
      removeLocked(model);
    }
  }
}

void DownloadMgr::progressWriter() {
  while (auto next = progressChan_->Recv()) {
    if (auto st = (*next)->UpdateProcess(); !st.ok()) {
      utils::LogCritical("update progress failed, {}", st.message());
    }
  }
}

}  // namespace filesystem
