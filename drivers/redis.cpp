/*
 * Sends Redis commands over pooled hiredis connections. Each operation passes through Command,
 * which gets a connection from Borrow, reads one reply and hands the connection to GiveBack, which
 * keeps or frees it. The mutex guards the idle list and the closed flag but is not held during
 * network traffic, so a slow server does not block other threads at the lock. A borrowed
 * connection is in no list and belongs to one caller until it is returned.
 */
#include "drivers/redis.h"

#include <hiredis.h>
#include <sys/time.h>

#include <charconv>

#include "utils/log.h"

namespace drivers {

Redis* REDIS = nullptr;

namespace {

constexpr timeval kTimeout{3, 0};  // connect, read and write

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Splits "host:port" (IPv6 hosts in brackets).
bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  // Searching from the end keeps the colons of an IPv6 host together: "[::1]:6379" gives host
  // "::1" and port 6379.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // ":6379" therefore means this machine.
  if (host.empty()) host = "127.0.0.1";
  std::string_view p(addr.data() + colon + 1, addr.size() - colon - 1);
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole rest must be a number: "6379x" stops early and is refused, as are an empty port, 0
  // and 65536.
  return r.ec == std::errc() && r.ptr == p.data() + p.size() && port > 0 && port < 65536;
}

}  // namespace

Redis::Redis(int64_t size, std::string network, std::string address, std::string password,
             std::string dbnum)
    : maxIdle_(size),
      network_(std::move(network)),
      address_(std::move(address)),
      password_(std::move(password)),
      dbnum_(std::move(dbnum)) {}

Redis::~Redis() { Close(); }

// The list is swapped out under the lock and freed outside it. Connections on loan are not touched
// here; GiveBack frees them when it sees closed_. A second call finds an empty list.
void Redis::Close() {
  std::deque<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& i : idle) redisFree(i.c);
}

size_t Redis::IdleCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

// Gives a connection that is logged in and has its database selected, or null with err set and the
// context freed. The counter goes up for failed attempts too.
redisContext* Redis::Dial(utils::Status& err) {
  dials_.fetch_add(1);
  redisContext* c = nullptr;
  if (network_ == "unix") {
    c = redisConnectUnixWithTimeout(address_.c_str(), kTimeout);
  } else if (network_ == "tcp" || network_.empty()) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(address_, host, port)) {
      err = utils::Status::Errorf("dial tcp {}: invalid address", address_);
      return nullptr;
    }
    c = redisConnectWithTimeout(host.c_str(), port, kTimeout);
  } else {
    err = utils::Status::Errorf("dial {} {}: unknown network {}", network_, address_, network_);
    return nullptr;
  }
  if (!c) {
    err = utils::Status::Errorf("dial {} {}: out of memory", network_, address_);
    return nullptr;
  }
  // hiredis reports a failed connect inside a non-null context, so the text is read first and the
  // context must still be freed.
  if (c->err) {
    err = utils::Status::Errorf("dial {} {}: {}", network_, address_, c->errstr);
    redisFree(c);
    return nullptr;
  }
  // The timeout given at connect covers only connecting; this one bounds later reads and writes.
  redisSetTimeout(c, kTimeout);
  // Lengths are passed explicitly, so a password may contain spaces or zero bytes.
  auto run = [&](std::vector<const char*> argv, std::vector<size_t> lens) -> utils::Status {
    ReplyPtr r(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) return utils::Status::Error(c->errstr[0] ? c->errstr : "redis: connection failed");
    if (r->type == REDIS_REPLY_ERROR) return utils::Status::Error(std::string(r->str, r->len));
    return {};
  };
  // Must precede SELECT, which a password-protected server refuses before login.
  if (!password_.empty()) {
    utils::Status st = run({"AUTH", password_.data()}, {4, password_.size()});
    if (!st.ok()) {
      redisFree(c);
      err = st;
      return nullptr;
    }
  }
  utils::Status st = run({"SELECT", dbnum_.data()}, {6, dbnum_.size()});
  if (!st.ok()) {
    redisFree(c);
    err = st;
    return nullptr;
  }
  return c;
}

// Each turn takes one connection out of the pool, so dead ones are discarded until one answers or
// none is left and a new one is dialled.
redisContext* Redis::Borrow(utils::Status& err) {
  for (;;) {
    redisContext* c = nullptr;
    std::vector<redisContext*> stale;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        err = utils::Status::Error("redis: connection pool closed");
        return nullptr;
      }
      auto now = std::chrono::steady_clock::now();
      // Idle connections that waited too long are closed, oldest at the back.
      while (!idle_.empty() && now - idle_.back().since > idleTimeout_) {
        // Only collected here; closing waits until the lock is released.
        stale.push_back(idle_.back().c);
        idle_.pop_back();
      }
      if (!idle_.empty()) {
        // Taking the newest lets surplus connections age at the back until they expire.
        c = idle_.front().c;
        idle_.pop_front();
      }
    }
    for (redisContext* s : stale) redisFree(s);
    if (!c) return Dial(err);
    ReplyPtr r(static_cast<redisReply*>(redisCommand(c, "PING")));
    if (r && r->type != REDIS_REPLY_ERROR) return c;  // any answer but an error will do
    redisFree(c);  // failed the test: try the next one
  }
}

void Redis::GiveBack(redisContext* c) {
  if (!c) return;
  redisContext* drop = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || c->err || maxIdle_ <= 0) {
      drop = c;
    } else {
      // The limit counts idle connections, not open ones. With maxIdle_ 2 and [B, A] idle,
      // returning C gives [C, B, A], and A, the oldest, is dropped.
      idle_.push_front(Idle{c, std::chrono::steady_clock::now()});
      if (static_cast<int64_t>(idle_.size()) > maxIdle_) {
        drop = idle_.back().c;
        idle_.pop_back();
      }
    }
  }
  if (drop) redisFree(drop);
}

// Both output pointers may be null, and text is filled only for string and status replies. An
// error reply becomes the returned status but leaves the connection usable.
utils::Status Redis::Command(const std::vector<std::string_view>& argv, int* type, std::string* text) {
  utils::Status err;
  redisContext* c = Borrow(err);
  if (!c) return err;
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (auto a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(ptrs.size()), ptrs.data(), lens.data())));
  utils::Status st;
  if (!r) {
    // Read before GiveBack, which may free c and its error text.
    st = utils::Status::Error(c->errstr[0] ? c->errstr : "redis: connection failed");
    if (!c->err) c->err = REDIS_ERR_IO;  // never reuse a connection whose reply was lost
  } else if (r->type == REDIS_REPLY_ERROR) {
    st = utils::Status::Error(std::string(r->str, r->len));
  } else {
    if (type) *type = r->type;
    if (text && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS))
      text->assign(r->str, r->len);
  }
  GiveBack(c);
  return st;
}

utils::Result<std::string> Redis::Get(std::string_view key) {
  int type = 0;
  std::string value;
  utils::Status st = Command({"GET", key}, &type, &value);
  if (!st.ok()) return st;
  // Callers cannot tell an absent key from one that holds an empty value.
  if (type == REDIS_REPLY_NIL) return std::string();
  return value;
}

utils::Status Redis::Save(std::string_view key, std::string_view value, int64_t exp_time_seconds) {
  // Needs a name of its own: the argument list only views these characters until Command returns.
  std::string ttl = std::to_string(exp_time_seconds);
  return Command({"SETEX", key, ttl, value}, nullptr, nullptr);
}

utils::Status Redis::Incr(std::string_view key) { return Command({"INCR", key}, nullptr, nullptr); }

utils::Status Redis::Delete(std::string_view key) { return Command({"DEL", key}, nullptr, nullptr); }

utils::Status Redis::Ping() { return Command({"PING"}, nullptr, nullptr); }

std::pair<std::unique_ptr<Redis>, utils::Status> newRedis(int64_t size, const std::string& network,
                                                          const std::string& address,
                                                          const std::string& password,
                                                          const std::string& dbnum) {
  // The constructor is private and open to this friend, but std::make_unique could not reach it.
  std::unique_ptr<Redis> r(new Redis(size, network, address, password, dbnum));
  utils::Status st = r->Ping();
  return {std::move(r), st};
}

void InitRedis(const RedisParams& single) {
  utils::LogInfo("Initializing: connecting to redis instances...");
  auto [r, st] = newRedis(single.MaxIdle, "tcp", single.Host, single.Passwd, single.DbNum);
  // Set before the status is looked at, so REDIS is usable even after a failed PING; a later
  // command simply dials again.
  REDIS = r.release();  // lives until the process ends
  if (!st.ok()) utils::LogError("Initializing: connect to redis failed, message: {}.", st.message());
  utils::LogInfo("Initializing: all redis instances connected.");
}

}  // namespace drivers
