// PQueue: unbounded priority queue handing out the entry with the smallest priority
// first, shared by several workers (lecture uploader, journal downloader). The workers
// poll it and sleep when it is empty.
//
// Among equal priorities the order is the heap's, not the order of insertion: pushing
// a, b, c with priority 0 pops a, c, b. Stored queues of work rely on these exact sift
// rules, so this is a hand-written binary heap rather than std::priority_queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace utils {

template <class T>
struct PQueueItem {
  T value;
  int64_t priority = 0;

  // "<item value:%s priority:%d>"
  std::string String() const { return fmt::format("<item value:{} priority:{}>", value, priority); }
};

template <class T>
class PQueue {
 public:
  PQueue() = default;

  void Push(T value, int64_t priority) {
    std::unique_lock<std::shared_mutex> l(mu_);
    items_.push_back(PQueueItem<T>{std::move(value), priority});
    Swim(items_.size());
  }

  // The value and priority of the entry with the smallest priority, removed;
  // (no value, 0) when empty.
  std::pair<std::optional<T>, int64_t> Pop() {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (items_.empty()) return {std::nullopt, 0};
    PQueueItem<T> top = std::move(items_.front());
    if (items_.size() > 1) items_.front() = std::move(items_.back());
    items_.pop_back();  // capacity is kept: the heap never shrinks its storage
    Sink(1);
    return {std::optional<T>(std::move(top.value)), top.priority};
  }

  // As Pop, without removing the entry.
  std::pair<std::optional<T>, int64_t> Head() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (items_.empty()) return {std::nullopt, 0};
    return {std::optional<T>(items_.front().value), items_.front().priority};
  }

  size_t Size() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return items_.size();
  }
  bool Empty() const { return Size() == 0; }

 private:
  // Positions are 1-based as in the classic heap: children of k are 2k and 2k+1.
  int64_t Prio(size_t k) const { return items_[k - 1].priority; }
  // The ordering every queue of the system uses ("min"): p is "less" than q when p's
  // priority is greater.
  bool Less(size_t p, size_t q) const { return Prio(p) > Prio(q); }
  void Swap(size_t p, size_t q) { std::swap(items_[p - 1], items_[q - 1]); }

  void Swim(size_t k) {
    while (k > 1 && Less(k / 2, k)) {
      Swap(k / 2, k);
      k /= 2;
    }
  }

  void Sink(size_t k) {
    const size_t n = items_.size();
    while (2 * k <= n) {
      size_t j = 2 * k;
      if (j + 1 <= n && Less(j, j + 1)) ++j;
      if (!Less(k, j)) break;
      Swap(k, j);
      k = j;
    }
  }

  mutable std::shared_mutex mu_;
  std::vector<PQueueItem<T>> items_;
};

}  // namespace utils
