// The per-device tasks of the probes and batch operations: one thread per device, each
// catching whatever its work throws (an allocation failure included), so that no device can
// end the process; the caller waits for all of them.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.h"

namespace management {

// Runs `work`; an exception is logged with the device's address and handed to `failed`
// (which reports it as that device's failure). Nothing escapes.
template <class Work, class Failed>
void GuardedTask(const std::string& what, const std::string& ip, Work&& work, Failed&& failed) noexcept {
  std::string why;
  try {
    work();
    return;
  } catch (const std::exception& e) {
    try {
      why = e.what();
    } catch (...) {
    }
  } catch (...) {
    why = "unknown exception";
  }
  try {
    utils::LogError("{} on device {}: {}", what, ip, why);
    failed();
  } catch (...) {
  }
}

// Runs `task(i)` for i in [0, n), each on a thread of its own, and waits for all. A thread
// that cannot be started runs its task on the calling thread.
inline void ForEachDevice(size_t n, const std::function<void(size_t)>& task) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(n);
  } catch (...) {
  }
  for (size_t i = 0; i < n; ++i) {
    try {
      threads.emplace_back([&task, i] { task(i); });
    } catch (...) {
      task(i);
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace management
