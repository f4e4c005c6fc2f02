#include "utils/peer_watch.h"

#include "utils/log.h"

namespace utils {

void PeerWatch::Answered() {
  // Only the call that flips the state logs, so concurrent callers log the change once.
  if (down_.exchange(false, std::memory_order_acq_rel)) LogInfo("{} reachable again", peer_);
}

void PeerWatch::Unanswered(const Status& why) {
  if (!down_.exchange(true, std::memory_order_acq_rel)) {
    LogWarn("{} unreachable: {}", peer_, why.message());
  }
}

}  // namespace utils
