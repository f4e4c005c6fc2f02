#include "web/workers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/spdlog.h>

namespace web {

namespace {

// The loop is a set of shards, each an io_context with threads of its own, so that threads
// never queue on one scheduler. A shard runs on one thread while its handlers return quickly:
// a request is read, served and answered there without waking another thread. A watcher
// looks every few milliseconds; a shard whose every thread has been serving since its last
// look, with one of them asleep (waiting on a query, a transfer, a timer), gets one more; so
// does one whose handlers compute that long without a pause. A thread merely kept off the CPU
// by a busy machine is no reason for another. A thread above the first that idles a while
// ends.
// One shard for every two cores: a shard's thread that serves many connections takes several
// ready ones per wake-up, where one shard per core spread the same connections thinner, each
// thread sleeping and waking for about every request; and with the other half of the cores
// left to the clients' side and the WebSocket pool, the loop's threads are not pushed off
// their cores in the middle of a request.
unsigned ShardCount() {
  return std::clamp(std::max(1u, std::thread::hardware_concurrency()) / 2, 2u, 64u);
}
constexpr size_t kFloor = 1;
constexpr auto kWatch = std::chrono::milliseconds(4);
constexpr int kComputingLooks = 12;  // about 50 ms
constexpr auto kIdleEnd = std::chrono::seconds(30);

struct Shard {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      ioc.get_executor()};
  std::atomic<size_t> threads{0}, serving{0};
  std::atomic<uint64_t> served{0};  // handlers ended
  uint64_t servedAtLook = 0;        // the watcher's own
  bool fullAtLook = false;
  int stuckLooks = 0;
  std::mutex spawnM;
  std::vector<pid_t> tids;  // of its threads, under spawnM

  void Spawn();
  void Run();
  bool AnyAsleep() const;
  // The watcher's look: every thread serving now and at the last look, none ended between.
  void Look() {
    std::lock_guard<std::mutex> lk(spawnM);
    const bool full = serving.load() >= threads.load();
    const uint64_t s = served.load();
    stuckLooks = full && fullAtLook && s == servedAtLook ? stuckLooks + 1 : 0;
    fullAtLook = full;
    servedAtLook = s;
    if (stuckLooks > 0 && (stuckLooks >= kComputingLooks || AnyAsleep())) {
      Spawn();
      stuckLooks = 0;
      fullAtLook = false;
    }
  }
};

thread_local Shard* tShard = nullptr;

// A thread waiting in the kernel ("S" or "D" in its /proc status), not running or runnable.
bool Asleep(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'S' || close[2] == 'D');
}

bool Shard::AnyAsleep() const {
  for (pid_t t : tids)
    if (Asleep(t)) return true;
  return false;
}

void Shard::Spawn() {
  threads.fetch_add(1);
  try {
    std::thread([this] {
      tShard = this;
      {
        std::lock_guard<std::mutex> lk(spawnM);
        tids.push_back(::gettid());
      }
      Run();
    }).detach();
  } catch (const std::exception& e) {
    // Out of threads: the shard goes on with those it has.
    threads.fetch_sub(1);
    spdlog::error("http: cannot start a connection thread: {}", e.what());
  }
}

void Shard::Run() {
  for (;;) {
    size_t ran = 0;
    try {
      ran = ioc.run_one_for(kIdleEnd);
    } catch (...) {
      // A handler that throws must not take the thread down: the others go on.
      ran = 1;
    }
    if (ran == 0) {
      std::lock_guard<std::mutex> lk(spawnM);
      size_t t = threads.load();
      if (t > kFloor && t > serving.load() + 1) {
        threads.fetch_sub(1);
        tids.erase(std::find(tids.begin(), tids.end(), ::gettid()));
        return;
      }
    }
  }
}

struct Loop {
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<size_t> next{0};
  Loop() {
    for (unsigned i = 0; i < ShardCount(); ++i) {
      shards.push_back(std::make_unique<Shard>());
      for (size_t k = 0; k < kFloor; ++k) shards.back()->Spawn();
    }
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(kWatch);
        for (auto& s : shards) s->Look();
      }
    }).detach();
  }
};

Loop& TheLoop() {
  // Never destroyed: connections may still post to it while the process ends.
  static Loop* loop = new Loop;
  return *loop;
}

}  // namespace

boost::asio::io_context& HttpLoop() {
  Loop& l = TheLoop();
  return l.shards[l.next.fetch_add(1, std::memory_order_relaxed) % l.shards.size()]->ioc;
}

ServingScope::ServingScope() : shard_(tShard) {
  if (shard_ == nullptr) return;  // not on the loop: nothing of it is held up
  static_cast<Shard*>(shard_)->serving.fetch_add(1);
}

ServingScope::~ServingScope() {
  if (shard_ == nullptr) return;
  auto* s = static_cast<Shard*>(shard_);
  s->served.fetch_add(1, std::memory_order_relaxed);
  s->serving.fetch_sub(1);
}

size_t HttpThreads() {
  size_t n = 0;
  for (auto& s : TheLoop().shards) n += s->threads.load();
  return n;
}

size_t ServingHttpThreads() {
  size_t n = 0;
  for (auto& s : TheLoop().shards) n += s->serving.load();
  return n;
}

}  // namespace web
