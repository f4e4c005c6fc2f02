// The threads of a background service (the journal downloader, the lecture uploader) and the
// one stop flag they all watch: their pauses end early when the service stops, so that Stop
// never waits out a pause. A pause taken with a wake ticket also ends when Wake is called
// after the ticket was drawn, so that work which arrives while a worker finds its queue empty
// is not left waiting for the end of the pause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

  // A ticket drawn before a worker looks at its queue; a Wake after it ends the worker's next
  // SleepFor(d, ticket) at once, even when the Wake came before the sleep began.
  uint64_t WakeTicket() {
    std::lock_guard<std::mutex> l(mu_);
    return wakes_;
  }
  // Waits `d`, or until the service stops, or until Wake is called after `ticket` was drawn;
  // false only when the service stops.
  bool SleepFor(std::chrono::milliseconds d, uint64_t ticket) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, d, [&] { return stopping_.load() || wakes_ != ticket; });
    return !stopping_.load();
  }
  // Ends the pauses taken with a ticket drawn before this call (work has arrived).
  void Wake() {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++wakes_;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  uint64_t wakes_ = 0;  // guarded by mu_
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
};

}  // namespace ready
