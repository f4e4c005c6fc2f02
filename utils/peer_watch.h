// Whether a peer (one of the cloud's servers) answers, so that a peer that cannot be reached
// is logged once when it goes and once when it comes back, however often its callers retry
// (the upload manager offers a file again every second).
//
//   static utils::PeerWatch meta("cloud meta server");
//   if (auto st = wp.DoRequest(); !st.ok()) meta.Unanswered(st); else meta.Answered();
#pragma once

#include <atomic>
#include <string>

#include "utils/status.h"

namespace utils {

class PeerWatch {
 public:
  explicit PeerWatch(std::string peer) : peer_(std::move(peer)) {}
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // A call got an answer (whatever its status): "<peer> reachable again" when it was down.
  void Answered();
  // A call got no answer: "<peer> unreachable: <why>" (a warning) when it was up.
  void Unanswered(const Status& why);
  // True from a call without an answer until the next call with one.
  bool Down() const { return down_.load(std::memory_order_acquire); }

 private:
  const std::string peer_;
  std::atomic<bool> down_{false};
};

}  // namespace utils
