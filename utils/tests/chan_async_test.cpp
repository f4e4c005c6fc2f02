// AsyncSelect against plain threads and other coroutines, on event loops of one and of several
// threads: no wake-up may be lost, no value delivered twice.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "utils/chan_async.h"

namespace {

namespace net = boost::asio;
using net::use_awaitable;
using namespace std::chrono_literals;

// An event loop on `threads` threads, stopped at the end of the test.
class Loop {
 public:
  explicit Loop(int threads) : guard_(net::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Loop() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Ping-pong between a plain thread and a coroutine through two rendezvous-free channels:
// every round needs one wake-up each way, so a single lost one stalls the test.
TEST(AsyncSelect, PingPongWithAThreadLosesNoWakeUp) {
  for (int threads : {1, 4}) {
    Loop loop(threads);
    utils::Chan<int> ping(1), pong(1);
    constexpr int kRounds = 20000;
    auto done = net::co_spawn(
        net::make_strand(loop.ioc()),
        [&]() -> net::awaitable<int> {
          int sum = 0;
          for (;;) {
            std::optional<int> v;
            co_await utils::AsyncSelect(use_awaitable,
                                        utils::OnRecv(ping, [&](std::optional<int> x) { v = x; }));
            if (!v) co_return sum;
            sum += *v;
            bool sent = false;
            co_await utils::AsyncSelect(use_awaitable,
                                        utils::OnSend(pong, *v, [&](bool s) { sent = s; }));
            if (!sent) co_return -1;
          }
        },
        net::use_future);
    for (int i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(ping.Send(i));
      auto back = pong.RecvFor(5s);
      ASSERT_TRUE(back) << "round " << i << " with " << threads << " threads";
      ASSERT_EQ(*back, i);
    }
    ping.Close();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(done.get(), kRounds * (kRounds + 1) / 2);
  }
}

// Several coroutines and threads receiving from one channel each get distinct values, and a
// closed channel releases every waiting coroutine with "none"; the case that is ready is
// chosen even when another one never becomes ready.
TEST(AsyncSelect, ManyReceiversGetEachValueOnceAndCloseReleasesThem) {
  Loop loop(3);
  utils::Chan<int> ch(4);
  utils::Chan<int> never(1);
  constexpr int kValues = 20000, kCoroutines = 6;
  std::vector<std::atomic<int>> seen(kValues);
  std::vector<std::future<int>> ends;
  for (int c = 0; c < kCoroutines; ++c) {
    ends.push_back(net::co_spawn(
        net::make_strand(loop.ioc()),
        [&]() -> net::awaitable<int> {
          int got = 0;
          for (;;) {
            std::optional<int> v;
            bool closed = false;
            int which = co_await utils::AsyncSelect(
                use_awaitable, utils::OnRecv(never, [](std::optional<int>) {}),
                utils::OnRecv(ch, [&](std::optional<int> x) {
                  v = x;
                  closed = !x;
                }));
            EXPECT_EQ(which, 1);
            if (closed) co_return got;
            seen[*v]++;
            ++got;
          }
        },
        net::use_future));
  }
  std::thread producer([&] {
    for (int i = 0; i < kValues; ++i) ch.Send(i);
    ch.Close();
  });
  producer.join();
  int total = 0;
  for (auto& e : ends) {
    ASSERT_EQ(e.wait_for(5s), std::future_status::ready);
    total += e.get();
  }
  EXPECT_EQ(total, kValues);
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

// A coroutine blocked on a full channel is released by a thread that takes a value, and one
// blocked on a rendezvous channel by a thread that comes to receive.
TEST(AsyncSelect, SendersWaitForRoom) {
  Loop loop(2);
  for (size_t cap : {size_t{0}, size_t{1}}) {
    utils::Chan<int> ch(cap);
    auto sent = net::co_spawn(
        loop.ioc(),
        [&]() -> net::awaitable<int> {
          int n = 0;
          for (int i = 0; i < 3; ++i) {
            bool ok = false;
            co_await utils::AsyncSelect(use_awaitable, utils::OnSend(ch, i, [&](bool s) { ok = s; }));
            n += ok;
          }
          co_return n;
        },
        net::use_future);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "capacity " << cap;
    for (int i = 0; i < 3; ++i) {
      auto v = ch.RecvFor(5s);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, i);
    }
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sent.get(), 3);
  }
}

}  // namespace
