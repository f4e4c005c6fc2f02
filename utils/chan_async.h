// AsyncSelect: Select for coroutines and completion handlers on an Asio executor. It waits on
// the same cases as utils::Select (OnRecv / OnSend of utils/chan.h) without holding a thread:
//
//   int which = co_await utils::AsyncSelect(asio::use_awaitable,
//                                           utils::OnRecv(frames, [&](auto f) { ... }),
//                                           utils::OnRecv(done, [&](auto) { ... }));
//
// The chosen case's callback and then the completion run on the handler's executor (for a
// coroutine, its own executor or strand), never inside the initiating call. Channels may be
// used from plain threads and coroutines at the same time: a blocked Send in a thread is
// released by an AsyncSelect that receives, and the other way round.
//
// A pending AsyncSelect cannot be cancelled: it completes when a case becomes ready, so
// whoever waits must be sure that some channel it watches will change or close. The
// executor must outlive it.
#pragma once

#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/chan.h"

namespace utils {

namespace chan_detail {

template <class Executor, class Handler, class... Cases>
class AsyncSelectOp final : public Waiter,
                            public std::enable_shared_from_this<AsyncSelectOp<Executor, Handler, Cases...>> {
 public:
  AsyncSelectOp(Executor ex, Handler h, Cases... cases)
      : ex_(std::move(ex)), handler_(std::move(h)), cases_(std::move(cases)...) {}

  // In the initiating call: a case ready now completes through a post; otherwise the op
  // watches every channel until one changes.
  void Start() {
    const int hit = Poll();
    if (hit >= 0) {
      Finish(hit, /*registered=*/false);
      return;
    }
    self_ = this->shared_from_this();
    std::apply([this](auto&... c) { (c.Register(this), ...); }, cases_);
    // A change between the poll above and the registration has notified nobody.
    Schedule();
  }

  // Sequentially consistent throughout: Repoll's "not scheduled, then read seq" against
  // Notify's "bump seq, then read scheduled" must never both miss (a lost wake-up).
  void Notify() override {
    seq_.fetch_add(1);
    Schedule();
  }

 private:
  void Schedule() {
    if (scheduled_.exchange(true)) return;
    boost::asio::post(ex_, [self = this->shared_from_this()] { self->Repoll(); });
  }

  void Repoll() {
    for (;;) {
      if (done_) return;
      const uint64_t seen = seq_.load();
      const int hit = Poll();
      if (hit >= 0) {
        Finish(hit, /*registered=*/true);
        return;
      }
      scheduled_.store(false);
      if (seq_.load() == seen) return;
      // Changed while polling: poll again, unless a Notify already scheduled it.
      if (scheduled_.exchange(true)) return;
    }
  }

  int Poll() {
    return std::apply([](auto&... c) { return PollAll(c...); }, cases_);
  }

  void Finish(int hit, bool registered) {
    done_ = true;
    if (registered) {
      std::apply([this](auto&... c) { (c.Unregister(this), ...); }, cases_);
    }
    auto keep = std::move(self_);  // alive until the handler has run
    if (registered) {
      // Already on the executor (a posted Repoll).
      Handler h = std::move(handler_);
      std::move(h)(hit);
    } else {
      boost::asio::post(ex_, [h = std::move(handler_), hit]() mutable { std::move(h)(hit); });
    }
  }

  Executor ex_;
  Handler handler_;
  std::tuple<Cases...> cases_;
  std::shared_ptr<AsyncSelectOp> self_;  // while registered with the channels
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> scheduled_{false};
  bool done_ = false;  // on the executor only
};

}  // namespace chan_detail

// Waits until one case is ready, runs its callback and completes with its position
// (0-based); completion signature void(int).
template <class Token, class... Cases>
auto AsyncSelect(Token&& token, Cases... cases) {
  static_assert(sizeof...(Cases) > 0, "AsyncSelect needs at least one case");
  return boost::asio::async_initiate<Token, void(int)>(
      [](auto handler, auto... cs) {
        auto ex = boost::asio::get_associated_executor(handler);
        using Op = chan_detail::AsyncSelectOp<decltype(ex), decltype(handler), decltype(cs)...>;
        auto op = std::make_shared<Op>(std::move(ex), std::move(handler), std::move(cs)...);
        op->Start();
      },
      token, std::move(cases)...);
}

// For a coroutine: the next value of the channel, waiting for it without blocking the thread;
// none once the channel is closed and drained.
template <class T>
boost::asio::awaitable<std::optional<T>> AsyncRecv(Chan<T>& ch) {
  std::optional<T> v = ch.TryRecv();
  if (v) co_return v;
  co_await AsyncSelect(boost::asio::use_awaitable,
                       OnRecv(ch, [&](std::optional<T> x) { v = std::move(x); }));
  co_return v;
}

}  // namespace utils
