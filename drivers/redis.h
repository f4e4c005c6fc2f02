// The Redis handle REDIS: a pool of hiredis connections. Every operation borrows one
// connection for its one command (an idle one is tested with PING first, one idle for more
// than 240 seconds is closed instead) and gives it back; a caller never waits for a
// connection, a new one is made when none is idle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/status.h"

struct redisContext;

namespace drivers {

// The redis_single section (password deciphered).
struct RedisParams {
  std::string Tag, Host, Passwd, DbNum;
  int64_t MaxIdle = 0;
};

class Redis {
 public:
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // GET: an absent key gives the empty text and no error.
  utils::Result<std::string> Get(std::string_view key);
  // SETEX key exp_time_seconds value.
  utils::Status Save(std::string_view key, std::string_view value, int64_t exp_time_seconds);
  utils::Status Incr(std::string_view key);
  utils::Status Delete(std::string_view key);
  utils::Status Ping();
  // Closes the pool: idle connections are closed, later operations fail.
  void Close();

  // For tests.
  size_t IdleCount();
  uint64_t Dials() const { return dials_.load(); }
  void SetIdleTimeout(std::chrono::steady_clock::duration d) { idleTimeout_ = d; }

 private:
  friend std::pair<std::unique_ptr<Redis>, utils::Status> newRedis(int64_t, const std::string&,
                                                                    const std::string&,
                                                                    const std::string&,
                                                                    const std::string&);
  struct Idle {
    redisContext* c;
    std::chrono::steady_clock::time_point since;
  };
  Redis(int64_t size, std::string network, std::string address, std::string password,
        std::string dbnum);
  redisContext* Borrow(utils::Status& err);
  void GiveBack(redisContext* c);
  redisContext* Dial(utils::Status& err);
  // Runs one command; `reply` receives the reply's kind and text.
  utils::Status Command(const std::vector<std::string_view>& argv, int* type, std::string* text);

  int64_t maxIdle_;
  std::string network_, address_, password_, dbnum_;
  std::chrono::steady_clock::duration idleTimeout_ = std::chrono::seconds(240);
  std::mutex mu_;
  std::deque<Idle> idle_;  // most recently returned first
  bool closed_ = false;
  std::atomic<uint64_t> dials_{0};
};

// Builds the pool and checks it with one PING: the handle and the error of that PING.
std::pair<std::unique_ptr<Redis>, utils::Status> newRedis(int64_t size, const std::string& network,
                                                          const std::string& address,
                                                          const std::string& password,
                                                          const std::string& dbnum);

// The process-wide handle, set by InitRedis whatever the outcome; never released.
extern Redis* REDIS;

// Start-up step 9: logs "Initializing: connecting to redis instances...", builds the pool,
// logs a failed PING at Error level ("Initializing: connect to redis failed, message: %v.")
// and then "Initializing: all redis instances connected." in every case.
void InitRedis(const RedisParams& single);
template <class Info>
  requires(!std::is_same_v<Info, RedisParams>)
void InitRedis(const Info& i) {
  InitRedis(RedisParams{i.Tag, i.Host, i.Passwd, i.DbNum, static_cast<int64_t>(i.MaxIdle)});
}

}  // namespace drivers
