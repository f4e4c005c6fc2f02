// Chan<T>: the queue every worker of the server talks through (socket send/receive
// queues, room and device workers, transfer pools).
//
//   * bounded: Send blocks while `capacity` values wait; capacity 0 is a rendezvous, where
//     Send returns only once a reader has taken the value;
//   * closable: after Close() every Send fails (returns false, the value is dropped),
//     readers still get the values already queued, then std::nullopt;
//   * TrySend / TryRecv never block; SendFor / RecvFor wait at most the given time;
//   * Select waits on several channels at once, e.g. a reader waiting for a frame, a done
//     signal or an error:
//
//       utils::Select(utils::OnRecv(frames, [&](std::optional<Frame> f) { ... }),
//                     utils::OnRecv(done,   [&](std::optional<Unit>) { ... }),
//                     utils::OnRecv(errors, [&](std::optional<Status> e) { ... }));
//
//     A receive case is ready when a value is waiting or the channel is closed (the
//     callback then gets std::nullopt), a send case when the value fits or the channel is
//     closed (the callback gets false). When several cases are ready one is chosen in
//     turn, so a busy channel cannot starve the others. SelectFor gives up after a
//     time-out (returns -1), TrySelect does not wait at all.
//
// On a rendezvous channel TrySend succeeds only while a reader is waiting (in Recv or a
// Select); such an offer is handed to the next reader even if that first one gives up.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace utils {

// Value type for channels that only signal (done, stop, wake-up).
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

namespace chan_detail {

// Whoever waits on several channels at once: every channel it watches calls Notify, under
// the channel's lock, on any change. A blocking Select waits on a condition variable; an
// asynchronous one (utils/chan_async.h) re-polls on its executor.
struct Waiter {
  virtual void Notify() = 0;

 protected:
  ~Waiter() = default;
};

struct SyncWaiter final : Waiter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seq = 0;

  void Notify() override {
    {
      std::lock_guard<std::mutex> l(mu);
      ++seq;
    }
    cv.notify_all();
  }
};

using Clock = std::chrono::steady_clock;

}  // namespace chan_detail

template <class T, class F>
struct RecvCase;
template <class T, class F>
struct SendCase;

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (or, capacity 0, taken by a reader).
  // False when the channel is or becomes closed first; the value is then dropped.
  bool Send(T v) { return SendUntil(std::move(v), std::nullopt); }

  // Like Send, but false also when `timeout` passes first.
  template <class Rep, class Period>
  bool SendFor(T v, std::chrono::duration<Rep, Period> timeout) {
    return SendUntil(std::move(v), Deadline(timeout));
  }

  // Queues the value only if that needs no waiting.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (!CanOfferLocked()) return false;
    PushLocked(0, std::move(v));
    return true;
  }

  // As TrySend, but the value is moved out of `v` only when it was queued.
  bool TryOffer(T& v) {
    std::lock_guard<std::mutex> l(mu_);
    if (!CanOfferLocked()) return false;
    PushLocked(0, std::move(v));
    return true;
  }

  // Blocks for the next value; std::nullopt once the channel is closed and drained.
  std::optional<T> Recv() { return RecvUntil(std::nullopt); }

  // Like Recv, but std::nullopt also when `timeout` passes first.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return RecvUntil(Deadline(timeout));
  }

  // The next value if one is waiting.
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    return TakeLocked();
  }

  // Idempotent. Wakes every blocked sender (they fail) and reader.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
    NotifyWaitersLocked();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Values waiting to be read (on a rendezvous channel: senders waiting for a reader).
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }

  size_t Capacity() const { return cap_; }

 private:
  template <class U, class F>
  friend struct RecvCase;
  template <class U, class F>
  friend struct SendCase;

  // ticket 0: the value is the channel's to deliver (buffered, or offered to a waiting
  // reader). Otherwise it still belongs to a rendezvous sender blocked in Send, who takes it
  // back when the channel closes or its time-out passes.
  struct Item {
    uint64_t ticket;
    T value;
  };
  using Iter = typename std::deque<Item>::iterator;

  template <class Rep, class Period>
  static chan_detail::Clock::time_point Deadline(std::chrono::duration<Rep, Period> d) {
    return chan_detail::Clock::now() +
           std::chrono::ceil<chan_detail::Clock::duration>(d);
  }

  template <class Pred>
  static bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                        const std::optional<chan_detail::Clock::time_point>& deadline,
                        Pred pred) {
    if (!deadline) {
      cv.wait(l, pred);
      return true;
    }
    return cv.wait_until(l, *deadline, pred);
  }

  bool SendUntil(T v, std::optional<chan_detail::Clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      WaitUntil(send_cv_, l, deadline, [&] { return closed_ || items_.size() < cap_; });
      if (closed_ || items_.size() >= cap_) return false;
      PushLocked(0, std::move(v));
      return true;
    }
    const uint64_t ticket = ++next_ticket_;
    PushLocked(ticket, std::move(v));
    auto pending = [&] { return FindTicketLocked(ticket) != items_.end(); };
    WaitUntil(send_cv_, l, deadline, [&] { return closed_ || !pending(); });
    auto it = FindTicketLocked(ticket);
    if (it == items_.end()) return true;  // a reader took it
    items_.erase(it);                     // closed or timed out: take it back
    send_cv_.notify_all();
    NotifyWaitersLocked();
    return false;
  }

  std::optional<T> RecvUntil(std::optional<chan_detail::Clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (auto v = TakeLocked()) return v;
    if (closed_) return std::nullopt;
    ++readers_;
    if (cap_ == 0) {  // a rendezvous offer can be accepted now
      send_cv_.notify_all();
      NotifyWaitersLocked();
    }
    WaitUntil(recv_cv_, l, deadline,
              [&] { return closed_ || DeliverableLocked() != items_.end(); });
    --readers_;
    return TakeLocked();
  }

  bool CanOfferLocked() const {
    if (closed_) return false;
    if (cap_ > 0) return items_.size() < cap_;
    return readers_ > items_.size();
  }

  void PushLocked(uint64_t ticket, T v) {
    items_.push_back(Item{ticket, std::move(v)});
    recv_cv_.notify_one();
    NotifyWaitersLocked();
  }

  Iter DeliverableLocked() {
    if (!closed_ || cap_ > 0) return items_.begin();
    // Closed rendezvous: parked senders take their values back and fail.
    return std::find_if(items_.begin(), items_.end(),
                        [](const Item& i) { return i.ticket == 0; });
  }

  std::optional<T> TakeLocked() {
    auto it = DeliverableLocked();
    if (it == items_.end()) return std::nullopt;
    std::optional<T> v(std::move(it->value));
    items_.erase(it);
    send_cv_.notify_all();
    NotifyWaitersLocked();
    return v;
  }

  Iter FindTicketLocked(uint64_t ticket) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const Item& i) { return i.ticket == ticket; });
  }

  void NotifyWaitersLocked() {
    for (auto* w : waiters_) w->Notify();
  }

  // Select support.
  void Register(chan_detail::Waiter* w, bool reader) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back(w);
    if (reader) {
      ++readers_;
      if (cap_ == 0) {
        send_cv_.notify_all();
        NotifyWaitersLocked();
      }
    }
  }
  void Unregister(chan_detail::Waiter* w, bool reader) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
    if (reader) --readers_;
  }
  // Ready when a value was taken into `out` or the channel is closed and drained.
  bool PollRecv(std::optional<T>& out) {
    std::lock_guard<std::mutex> l(mu_);
    out = TakeLocked();
    return out.has_value() || closed_;
  }
  // Ready when the value was queued (sent = true) or the channel is closed (sent = false).
  bool PollSend(std::optional<T>& v, bool& sent) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      sent = false;
      return true;
    }
    if (!CanOfferLocked()) return false;
    PushLocked(0, std::move(*v));
    v.reset();
    sent = true;
    return true;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  // A deque made on the first value: most channels only ever signal by closing (done, stop,
  // ended), and a connection holds a dozen of them.
  class Items {
   public:
    Iter begin() { return q_ ? q_->begin() : Empty().begin(); }
    Iter end() { return q_ ? q_->end() : Empty().end(); }
    size_t size() const { return q_ ? q_->size() : 0; }
    void push_back(Item i) {
      if (!q_) q_ = std::make_unique<std::deque<Item>>();
      q_->push_back(std::move(i));
    }
    void erase(Iter it) { q_->erase(it); }

   private:
    static std::deque<Item>& Empty() {
      static std::deque<Item> empty;  // never changed: only its begin and end are used
      return empty;
    }
    std::unique_ptr<std::deque<Item>> q_;
  };
  Items items_;
  std::vector<chan_detail::Waiter*> waiters_;
  size_t readers_ = 0;  // blocked in Recv or waiting in a Select
  uint64_t next_ticket_ = 0;
  bool closed_ = false;
};

// ---- Select ----

template <class T, class F>
struct RecvCase {
  Chan<T>* ch;
  F fn;  // void(std::optional<T>): std::nullopt when the channel is closed and drained

  bool Poll() {
    std::optional<T> out;
    if (!ch->PollRecv(out)) return false;
    fn(std::move(out));
    return true;
  }
  void Register(chan_detail::Waiter* w) { ch->Register(w, true); }
  void Unregister(chan_detail::Waiter* w) { ch->Unregister(w, true); }
};

template <class T, class F>
struct SendCase {
  Chan<T>* ch;
  std::optional<T> value;
  F fn;  // void(bool sent): false when the channel is closed

  bool Poll() {
    bool sent = false;
    if (!ch->PollSend(value, sent)) return false;
    fn(sent);
    return true;
  }
  void Register(chan_detail::Waiter* w) { ch->Register(w, false); }
  void Unregister(chan_detail::Waiter* w) { ch->Unregister(w, false); }
};

template <class T, class F>
RecvCase<T, F> OnRecv(Chan<T>& ch, F fn) {
  return RecvCase<T, F>{&ch, std::move(fn)};
}
template <class T, class F>
RecvCase<T, F> OnRecv(const std::shared_ptr<Chan<T>>& ch, F fn) {
  return RecvCase<T, F>{ch.get(), std::move(fn)};
}
template <class T, class F>
SendCase<T, F> OnSend(Chan<T>& ch, T v, F fn) {
  return SendCase<T, F>{&ch, std::optional<T>(std::move(v)), std::move(fn)};
}
template <class T, class F>
SendCase<T, F> OnSend(const std::shared_ptr<Chan<T>>& ch, T v, F fn) {
  return SendCase<T, F>{ch.get(), std::optional<T>(std::move(v)), std::move(fn)};
}

namespace chan_detail {

template <class... Cases>
int PollAll(Cases&... cases) {
  constexpr size_t n = sizeof...(Cases);
  static thread_local size_t turn = 0;
  const size_t start = turn++ % n;
  for (size_t k = 0; k < n; ++k) {
    const size_t want = (start + k) % n;
    size_t i = 0;
    bool hit = false;
    ((i++ == want ? (hit = cases.Poll()) : false), ...);
    if (hit) return static_cast<int>(want);
  }
  return -1;
}

template <class... Cases>
int SelectUntil(std::optional<Clock::time_point> deadline, bool block, Cases&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
  int hit = PollAll(cases...);
  if (hit >= 0 || !block) return hit;
  SyncWaiter w;
  (cases.Register(&w), ...);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(w.mu);
      seen = w.seq;
    }
    hit = PollAll(cases...);
    if (hit >= 0) break;
    std::unique_lock<std::mutex> l(w.mu);
    auto changed = [&] { return w.seq != seen; };
    if (!deadline) {
      w.cv.wait(l, changed);
    } else if (!w.cv.wait_until(l, *deadline, changed)) {
      break;
    }
  }
  (cases.Unregister(&w), ...);
  return hit;
}

}  // namespace chan_detail

// Waits until one case is ready, runs its callback and returns its position (0-based).
template <class... Cases>
int Select(Cases... cases) {
  return chan_detail::SelectUntil(std::nullopt, true, cases...);
}

// As Select, but returns -1 (no callback run) when `timeout` passes first.
template <class Rep, class Period, class... Cases>
int SelectFor(std::chrono::duration<Rep, Period> timeout, Cases... cases) {
  return chan_detail::SelectUntil(
      chan_detail::Clock::now() + std::chrono::ceil<chan_detail::Clock::duration>(timeout),
      true, cases...);
}

// As Select, but returns -1 at once when no case is ready.
template <class... Cases>
int TrySelect(Cases... cases) {
  return chan_detail::SelectUntil(std::nullopt, false, cases...);
}

}  // namespace utils
