#include "apps/ready/downloader.h"

#include "utils/log.h"

namespace ready {

JournalDownloader* JOURNAL_DOWNLOADER = nullptr;

utils::Result<std::vector<std::string>> getLocalFileHashes() { return filesystem::FileModel{}.GetFileMeta(); }

JournalDownloader::JournalDownloader(DownloaderSettings s) : s_(s) {}

JournalDownloader::~JournalDownloader() { Stop(); }

filesystem::DownloadMgr* JournalDownloader::mgr() const { return s_.mgr ? s_.mgr : filesystem::DOWNLOADMGR; }

void JournalDownloader::Stop() { workers_.Stop(); }

utils::Status JournalDownloader::FileMetaGrabber() {
  auto local = getLocalFileHashes();
  if (!local.ok()) {
    return utils::Status::Error("execute method [JournalDownloader.FileMetaGrabber] error," + local.message());
  }
  return PushToDownloadQueue(*local);
}

utils::Status JournalDownloader::PushToDownloadQueue(const std::vector<std::string>& localHashes) {
  filesystem::FileModels models;  // made anew for every pass
  if (utils::Status st = models.InitFileMetaDownloader(localHashes); !st.ok()) {
    return utils::Status::Error("execute method [JournalDownloader.PushToDownloadQueue] error," + st.message());
  }
  for (const auto& m : models.Models) enqueue(m);
  return utils::OkStatus();
}

namespace {
// The cloud's metadata and block list arrived with the model.
bool HasDetails(const filesystem::FileModelPtr& m) {
  return m && m->FileMeta && m->Blocks && !m->Blocks->BlockList.empty();
}
}  // namespace

void JournalDownloader::enqueue(const filesystem::FileModelPtr& m) {
  if (!m) return;
  std::lock_guard<std::mutex> l(waitingMu_);
  auto [it, fresh] = waiting_.try_emplace(m->FileHash, m);
  if (fresh) {
    queue.Push(m, GRAB_FILEMODEL_PRIORITY);
  } else if (HasDetails(m) && !HasDetails(it->second)) {
    it->second = m;
  }
}

filesystem::FileModelPtr JournalDownloader::take(const filesystem::FileModelPtr& queued) {
  std::lock_guard<std::mutex> l(waitingMu_);
  auto it = waiting_.find(queued->FileHash);
  if (it == waiting_.end()) return queued;
  filesystem::FileModelPtr m = std::move(it->second);
  waiting_.erase(it);
  return m;
}

void JournalDownloader::Start() {
  workers_.Spawn([this] { discoveryLoop(); });
  startDownloadWorkers();
}

void JournalDownloader::startDownloadWorkers() { workers_.Spawn([this] { worker(); }); }

void JournalDownloader::discoveryLoop() {
  auto next = std::chrono::steady_clock::now();
  while (!workers_.Stopping()) {
    utils::LogDebug("execute method [FileMetaGrabber] to download from cloud.");
    if (utils::Status st = FileMetaGrabber(); !st.ok()) utils::LogError("{}", st.message());
    passes_.fetch_add(1);
    // Ticks keep their pace whatever a pass costs; a tick missed during a long pass is
    // dropped, as a timer's would be.
    next += s_.period;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += s_.period;
    if (!workers_.SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
  }
}

void JournalDownloader::worker() {
  while (!workers_.Stopping()) {
    auto [model, prio] = queue.Pop();
    if (!model) {
      if (!workers_.SleepFor(s_.pause)) return;
      continue;
    }
    filesystem::FileModelPtr next = take(*model);
    filesystem::DownloadMgr* m = mgr();
    if (!m) {
      utils::LogError("journal downloader: download manager is not initialised");
      continue;
    }
    // AddFile looks the file up and enters it under the manager's lock, and waits for room in
    // the download queue without it; a file already in progress is dropped.
    m->AddFile(next);
    offered_.fetch_add(1);
  }
}

utils::Status InitDownloader() { return InitDownloader(DownloaderSettings{}); }

utils::Status InitDownloader(DownloaderSettings s) {
  if (JOURNAL_DOWNLOADER) return utils::OkStatus();
  JOURNAL_DOWNLOADER = new JournalDownloader(s);  // lives until the process ends
  JOURNAL_DOWNLOADER->Start();
  return utils::OkStatus();
}

}  // namespace ready
