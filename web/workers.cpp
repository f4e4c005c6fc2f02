#include "web/workers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

namespace web {

namespace {

// Threads kept however long they idle, and how long the others wait for work before ending.
unsigned Floor() { return std::max(4u, std::thread::hardware_concurrency()); }
constexpr auto kIdleEnd = std::chrono::seconds(30);

struct Workers {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t threads = 0, idle = 0;

  void Post(std::function<void()> task) {
    std::unique_lock<std::mutex> lk(m);
    tasks.push_back(std::move(task));
    if (idle >= tasks.size()) {
      lk.unlock();
      cv.notify_one();
      return;
    }
    ++threads;
    lk.unlock();
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::exception& e) {
      // Out of threads: the task waits for one that is busy now.
      std::lock_guard<std::mutex> g(m);
      --threads;
      spdlog::error("http: cannot start a handler thread: {}", e.what());
    }
  }

  void Loop() {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      while (tasks.empty()) {
        ++idle;
        bool woke = cv.wait_for(lk, kIdleEnd, [&] { return !tasks.empty(); });
        --idle;
        if (!woke && threads > Floor()) {
          --threads;
          return;
        }
      }
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // what the task holds goes before the thread waits again
      lk.lock();
    }
  }
};

Workers& TheWorkers() {
  // Never destroyed: a connection may still hand over a request while the process ends.
  static Workers* w = new Workers;
  return *w;
}

}  // namespace

void RunHandler(std::function<void()> task) { TheWorkers().Post(std::move(task)); }

size_t HandlerThreads() {
  auto& w = TheWorkers();
  std::lock_guard<std::mutex> lk(w.m);
  return w.threads;
}

size_t IdleHandlerThreads() {
  auto& w = TheWorkers();
  std::lock_guard<std::mutex> lk(w.m);
  return w.idle;
}

}  // namespace web
