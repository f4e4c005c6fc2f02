// Serialises the check-then-write steps of one key (a block hash, a file hash, a journal path)
// within the process, so that two callers storing the same thing at once cannot both pass the
// "not there yet" check. Different keys never wait for each other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace block {

class KeyedMutex {
 public:
  class Guard {
   public:
    Guard(KeyedMutex& m, std::string key);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyedMutex& m_;
    std::string key_;
  };

  // Held until the guard goes out of scope.
  [[nodiscard]] Guard Lock(std::string key) { return Guard(*this, std::move(key)); }
  // Keys held or waited for right now (tests).
  size_t Size();

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // holder + waiters; the entry goes when it drops to 0
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> keys_;
};

}  // namespace block
