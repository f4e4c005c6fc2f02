/*
 * One mutex and one condition variable serve all keys; an entry lives only while a guard holds or
 * awaits its key.
 */
#include "filesystem/block/keylock.h"

namespace block {

KeyedMutex::Guard::Guard(KeyedMutex& m, std::string key) : m_(m), key_(std::move(key)) {
  std::unique_lock l(m_.mu_);
  Entry& e = m_.keys_[key_];
  // Counted before waiting, so a releasing holder cannot erase the entry.
  ++e.users;
  m_.cv_.wait(l, [&] { return !m_.keys_[key_].held; });
  m_.keys_[key_].held = true;
}

KeyedMutex::Guard::~Guard() {
  {
    std::lock_guard l(m_.mu_);
    auto it = m_.keys_.find(key_);
    it->second.held = false;
    if (--it->second.users == 0) m_.keys_.erase(it);
  }
  m_.cv_.notify_all();
}

size_t KeyedMutex::Size() {
  std::lock_guard l(mu_);
  return keys_.size();
}

}  // namespace block
