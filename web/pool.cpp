#include "web/pool.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace web {

namespace {
std::atomic<unsigned> wanted{0};

unsigned DefaultThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 2u, 8u);
}

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Pool {
  std::vector<std::unique_ptr<boost::asio::io_context>> shards;
  std::vector<std::unique_ptr<Guard>> guards;
  std::atomic<size_t> next{0};

  explicit Pool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // One thread per shard: its handlers need no locking among themselves.
      shards.push_back(std::make_unique<boost::asio::io_context>(1));
      guards.push_back(std::make_unique<Guard>(shards.back()->get_executor()));
      boost::asio::io_context* ioc = shards.back().get();
      std::thread([ioc] {
        for (;;) {
          try {
            ioc->run();
            return;
          } catch (...) {
            // A handler that throws must not take the shard down: the others go on.
          }
        }
      }).detach();
    }
  }
};

Pool& ThePool() {
  // Never destroyed: connections and workers may still post to it while the process ends.
  static Pool* pool = new Pool(SocketPoolThreads());
  return *pool;
}
}  // namespace

unsigned SocketPoolThreads() {
  const unsigned n = wanted.load();
  return n > 0 ? n : DefaultThreads();
}

void SetSocketPoolThreads(unsigned n) { wanted.store(n); }

boost::asio::io_context& SocketPool() {
  Pool& p = ThePool();
  return *p.shards[p.next.fetch_add(1, std::memory_order_relaxed) % p.shards.size()];
}

boost::asio::io_context& SocketPoolFor(std::string_view key) {
  Pool& p = ThePool();
  return *p.shards[std::hash<std::string_view>{}(key) % p.shards.size()];
}

}  // namespace web
