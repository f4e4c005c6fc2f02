// The threads of a background service (the journal downloader, the lecture uploader) and the
// one stop flag they all watch: their pauses end early when the service stops, so that Stop
// never waits out a pause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ready {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { Stop(); }

  template <class F>
  void Spawn(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }

  // Raises the stop flag, wakes every pause and joins every thread. Safe to call again.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_.store(true);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  bool Stopping() const { return stopping_.load(); }

  // Waits `d`; false when the wait ended because the service stops.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return !cv_.wait_for(l, d, [&] { return stopping_.load(); });
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

}  // namespace ready
