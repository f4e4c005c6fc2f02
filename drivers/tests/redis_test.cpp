// The Redis handle against the real test Redis servers (and a private one for restarts).
#include "drivers/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "drivers/testenv.h"
#include "drivers/tests/private_servers.h"
#include "testsupport/log_capture.h"
#include "utils/log.h"

namespace drivers {
namespace {

using ::testing::HasSubstr;

// A plain connection for looking behind the handle's back.
class Raw {
 public:
  Raw(const std::string& address, const std::string& password, int db) {
    auto colon = address.rfind(':');
    c_ = redisConnect(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)));
    if (!password.empty()) Cmd({"AUTH", password});
    Cmd({"SELECT", std::to_string(db)});
  }
  ~Raw() {
    if (c_) redisFree(c_);
  }
  // The reply as text ("(nil)" for nil, "(err) ..." for an error, integers in decimal).
  std::string Cmd(const std::vector<std::string>& args) {
    // Pointers and lengths are passed side by side, so keys and values may hold spaces or NUL
    // bytes. The pointers refer to `args` and are valid for this call.
    std::vector<const char*> p;
    std::vector<size_t> l;
    for (auto& a : args) {
      p.push_back(a.data());
      l.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(p.size()), p.data(), l.data()));
    // hiredis gives a null reply when the connection itself fails; an error sent by the server
    // arrives as a reply and is handled below.
    if (!r) return "(io error)";
    std::string out;
    switch (r->type) {
      case REDIS_REPLY_NIL: out = "(nil)"; break;
      case REDIS_REPLY_INTEGER: out = std::to_string(r->integer); break;
      case REDIS_REPLY_ERROR: out = "(err) " + std::string(r->str, r->len); break;
      // Strings and status replies carry text in str; a reply without it, such as an array,
      // becomes an empty string.
      default: out = r->str ? std::string(r->str, r->len) : "";
    }
    freeReplyObject(r);
    return out;
  }

 private:
  redisContext* c_ = nullptr;
};

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = TestRedis();
    ASSERT_TRUE(env.ok()) << env.message();
    env_ = *env;
    // The random part keeps tests apart on the shared servers, where keys of other tests or
    // earlier runs may still exist.
    prefix_ = "zt:" + testservers::RandomHex(12) + ":";
  }
  TestRedisEnv env_;
  std::string prefix_;
};

// Writes through the handle and reads through separate connections to databases 3 and 0, which
// shows where the key really went.
TEST_F(RedisTest, PasswordAndDatabaseSelection) {
  auto [r, st] = newRedis(2, "tcp", env_.address, env_.password, "3");
  ASSERT_TRUE(st.ok()) << st.message();
  const std::string key = prefix_ + "token";
  ASSERT_TRUE(r->Save(key, "value-1", 2592000).ok());
  auto got = r->Get(key);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "value-1");

  Raw db3(env_.address, env_.password, 3), db0(env_.address, env_.password, 0);
  EXPECT_EQ(db3.Cmd({"GET", key}), "value-1") << "stored in database 3";
  EXPECT_EQ(db0.Cmd({"GET", key}), "(nil)") << "not in database 0";
  long ttl = std::stol(db3.Cmd({"TTL", key}));
  // Allows up to a minute between the save and this check; the upper bound holds because a TTL
  // only counts down.
  EXPECT_GT(ttl, 2592000 - 60);
  EXPECT_LE(ttl, 2592000);

  // Every connection of the pool selects the database, not only the first.
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int k = 0; k < 8; ++k)
    ts.emplace_back([&, k, pool = r.get()] {  // a structured binding is no capture in clang 14
      for (int i = 0; i < 50; ++i) {
        std::string kk = prefix_ + std::to_string(k) + ":" + std::to_string(i);
        if (pool->Save(kk, kk, 60).ok() && pool->Get(kk).value() == kk) good++;
      }
    });
  for (auto& t : ts) t.join();
  // 8 threads times 50 rounds; one failed save or one wrong read makes the sum fall short.
  EXPECT_EQ(good.load(), 400);
  // The last key of the last thread, looked up directly in database 3. A pooled connection that
  // had skipped SELECT would have written elsewhere, and its own reads could still have matched.
  EXPECT_EQ(db3.Cmd({"GET", prefix_ + "7:49"}), prefix_ + "7:49");
  EXPECT_LE(r->IdleCount(), 2u) << "at most MaxIdle idle connections are kept";
}

TEST_F(RedisTest, MissingKeyIncrDeleteAndExpiry) {
  auto [r, st] = newRedis(3, "tcp", env_.address, env_.password, "0");
  ASSERT_TRUE(st.ok());
  // A missing key is a success with an empty value, so a caller cannot tell it from a key that
  // stores an empty string.
  auto missing = r->Get(prefix_ + "absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  const std::string n = prefix_ + "counter";
  ASSERT_TRUE(r->Incr(n).ok());
  ASSERT_TRUE(r->Incr(n).ok());
  // Incr starts a missing key at 0, so two calls leave "2".
  EXPECT_EQ(*r->Get(n), "2");
  ASSERT_TRUE(r->Delete(n).ok());
  EXPECT_EQ(*r->Get(n), "");

  // A wrong type is the server's error.
  ASSERT_TRUE(r->Save(n, "text", 60).ok());
  utils::Status bad = r->Incr(n);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.message(), HasSubstr("not an integer"));

  // SETEX with its TTL: readable until it expires.
  const std::string shortKey = prefix_ + "short";
  ASSERT_TRUE(r->Save(shortKey, "v", 1).ok());
  EXPECT_EQ(*r->Get(shortKey), "v");
  // Well over the one-second TTL, so that timing on a slow machine does not decide the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(*r->Get(shortKey), "");
  // Binary-safe keys and values.
  std::string odd = prefix_ + std::string("sp ace\0nul\r\n", 12);
  ASSERT_TRUE(r->Save(odd, std::string("\0\1", 2), 60).ok());
  EXPECT_EQ(*r->Get(odd), std::string("\0\1", 2));
}

TEST_F(RedisTest, NoAuthWithoutPasswordAndWrongPassword) {
  // The instance without a password answers AUTH with an error, so success here means no
  // AUTH was sent.
  auto [open, st] = newRedis(2, "tcp", env_.nopassAddress, "", "0");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(open->Save(prefix_ + "k", "v", 60).ok());
  EXPECT_EQ(*open->Get(prefix_ + "k"), "v");
  auto [withPass, st2] = newRedis(2, "tcp", env_.nopassAddress, "something", "0");
  EXPECT_FALSE(st2.ok()) << "a password is sent when one is set";

  auto [wrong, st3] = newRedis(2, "tcp", env_.address, "wrong-password", "0");
  ASSERT_FALSE(st3.ok());
  EXPECT_THAT(st3.message(), HasSubstr("WRONGPASS"));
  // newRedis returns a handle even when its status is an error. Using it gives an error again, not
  // a crash.
  auto g = wrong->Get("x");
  EXPECT_FALSE(g.ok());
  auto [none, st4] = newRedis(2, "tcp", env_.address, "", "0");
  // With an empty password no AUTH is sent, so this server rejects the first command that needs a
  // login.
  EXPECT_THAT(st4.message(), HasSubstr("NOAUTH"));
  auto [baddb, st5] = newRedis(2, "tcp", env_.nopassAddress, "", "99999");
  EXPECT_FALSE(st5.ok()) << "a failed SELECT fails the connection";
}

TEST_F(RedisTest, IdleConnectionsAgeOutAndArePingedOnBorrow) {
  auto [r, st] = newRedis(2, "tcp", env_.nopassAddress, "", "0");
  ASSERT_TRUE(st.ok());
  // Opening the handle already dialled, so the checks below compare with this count instead of
  // fixed numbers.
  uint64_t d = r->Dials();
  ASSERT_TRUE(r->Get(prefix_ + "a").ok());
  EXPECT_EQ(r->Dials(), d) << "the idle connection is reused";
  // The 120 ms sleep exceeds the new 50 ms limit, so the next Get has to dial exactly once more.
  r->SetIdleTimeout(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  ASSERT_TRUE(r->Get(prefix_ + "a").ok());
  EXPECT_EQ(r->Dials(), d + 1) << "an idle connection older than the limit is closed, not reused";

  r->Close();
  EXPECT_FALSE(r->Get(prefix_ + "a").ok());
}

TEST(RedisRestart, FailsWhileDownAndRecoversWithoutWaiting) {
  testservers::PrivateRedis server;
  std::string err;
  ASSERT_TRUE(server.Start(err)) << err;
  auto [r, st] = newRedis(2, "tcp", server.Address(), "", "0");
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_TRUE(r->Save("k", "v", 60).ok());
  // Returns after the process has exited, so the Get that follows cannot reach the old server.
  server.Stop();
  auto down = r->Get("k");
  ASSERT_FALSE(down.ok()) << "the idle connection fails its PING, a new one cannot be made";
  EXPECT_THAT(down.message(), HasSubstr("dial tcp " + server.Address()));
  // The same object starts on the same port, so the address held by the handle is valid again.
  ASSERT_TRUE(server.Start(err)) << err;
  // The first call after the restart has to succeed, with no retry or pause, so the earlier
  // failure must not block new dials.
  auto back = r->Get("k");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, "") << "a fresh server";
  EXPECT_TRUE(r->Save("k", "w", 60).ok());
}

using testsupport::LogCapture;

// The server never releases the process-wide handle; a test that sets it again frees the one
// set before, so that nothing leaks.
template <class Info>
void InitRedisAgain(const Info& i) {
  delete REDIS;
  // Cleared so that the pointer does not dangle, and so that a null check afterwards shows whether
  // InitRedis set it.
  REDIS = nullptr;
  InitRedis(i);
}

TEST(RedisStartUp, DownServerIsLoggedAndNotFatal) {
  // Nothing is expected to listen on a port just reported free, so the dial is refused at once.
  RedisParams p{"single", "127.0.0.1:" + std::to_string(testservers::FreePort()), "", "0", 2};
  LogCapture logs;
  InitRedisAgain(p);
  ASSERT_NE(REDIS, nullptr) << "the handle is set in either case";
  std::string text = logs.Text();
  auto a = text.find("info Initializing: connecting to redis instances...");
  auto b = text.find("error Initializing: connect to redis failed, message: dial tcp " + p.Host);
  auto c = text.find("info Initializing: all redis instances connected.");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(c, std::string::npos) << text;
  // The order counts as well: the start message, then the failure, then the closing message, which
  // appears even though the connection failed.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(REDIS->Get("x").ok());
}

TEST(RedisStartUp, WrongPasswordIsLogged) {
  auto env = TestRedis();
  ASSERT_TRUE(env.ok()) << env.message();
  // A local type instead of RedisParams, which shows that InitRedis works with another struct that
  // has these fields.
  struct Section {
    std::string Tag, Host, Passwd, DbNum;
    int MaxIdle;
  } s{"single", env->address, "not-the-password", "0", 3};
  LogCapture logs;
  InitRedisAgain(s);
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("error Initializing: connect to redis failed, message: WRONGPASS"));
  EXPECT_THAT(text, HasSubstr("info Initializing: all redis instances connected."));
  EXPECT_FALSE(REDIS->Get("x").ok());
  s.Passwd = env->password;
  // A second capture for the run with the right password, whose text must hold no error.
  LogCapture ok;
  InitRedisAgain(s);
  EXPECT_THAT(ok.Text(), ::testing::Not(HasSubstr("error")));
  // This key has no random prefix; it expires after 10 seconds.
  EXPECT_TRUE(REDIS->Save("zt:startup", "1", 10).ok());
}

}  // namespace
}  // namespace drivers
