// Login against the real MariaDB and Redis, and the user sync against the fake cloud.
#include "apps/ready/user/user.h"

#include <crypt.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "apps/storage/tests/client.h"
#include "config/config.h"
#include "drivers/redis.h"
#include "drivers/testenv.h"
#include "testsupport/fake_cloud.h"
#include "utils/json.h"
#include "web/router.h"
#include "web/server.h"

namespace user {
namespace {

using contenttest::PostForm;

// Makes a real bcrypt hash for a test user: a null byte source lets libcrypt draw the random salt
// itself, and cost 4, the lowest bcrypt allows, keeps each login quick. The EXPECT checks only
// record a failure, so the last line still has to turn a null result into an empty string.
std::string Bcrypt(const std::string& password, const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  EXPECT_NE(h, nullptr);
  return h ? std::string(h) : std::string();
}

// Gives ids from 1000000000 to 8000999999999, so that runs sharing one database are unlikely to
// meet each other's rows. The generator is seeded once per process, with the process id mixed in.
int64_t UniqueId() {
  static std::mt19937_64 rng(std::random_device{}() ^ uint64_t(getpid()));
  return int64_t(1000000000 + (rng() % 8000000000000ull));
}

class UserTest : public ::testing::Test {
 protected:
  // Runs for UserTest and again for SyncTest, which inherits it. release() hands both connections
  // to the raw global pointers that the login and the sync read, so they must be set before any
  // test calls those.
  static void SetUpTestSuite() {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    drivers::SQLDB = db->release();
    auto env = drivers::TestRedis();
    ASSERT_TRUE(env.ok()) << env.message();
    auto [redis, st] = drivers::newRedis(10, "tcp", env->address, env->password, "0");
    ASSERT_TRUE(st.ok()) << st.message();
    drivers::REDIS = redis.release();
  }
  void SetUp() override {
    ASSERT_NE(drivers::SQLDB, nullptr);
    // The route has to be in the router before the server is built on it and takes requests.
    router_.Group("/storage").POST("/user/login", UserLoginService);
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system pick a free port, which is why the address is put together only after
    // Start.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/storage/user/login";
  }
  void TearDown() override {
    // The server stops first, so that no request is still at work on the rows and tokens removed
    // below.
    server_->Stop();
    for (int64_t id : created_) {
      (void)drivers::SQLDB->Exec("delete from auth_user where id = ?", id);
      (void)drivers::REDIS->Delete(TokenKey(id));
    }
  }
  // Stores an enabled user whose name and address contain its id, which keeps the login's lookup
  // by address down to one row. The returned copy holds the hash, not the password.
  User AddUser(const std::string& password, const std::string& hashPrefix = "$2b$") {
    User u;
    u.Id = UniqueId();
    u.Name = "name" + std::to_string(u.Id);
    u.Email = "u" + std::to_string(u.Id) + "@example.test";
    u.Password = Bcrypt(password, hashPrefix.c_str());
    u.Phone = "12345";
    u.CreateTime = "2026-12-26 09:00:00";
    u.Description = "desc";
    u.Enabled = true;
    // Noted before the insert, so that TearDown also cleans up after a test that fails half way.
    created_.push_back(u.Id);
    EXPECT_TRUE(drivers::SQLDB->Insert(u).ok());
    return u;
  }

  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string url_;
  // Ids whose row and token TearDown deletes; tests also add ids here that only a sync would
  // insert.
  std::vector<int64_t> created_;
};

// Follows a login from form to answer: which fields come back, which are held back, and that a
// second login gets the same token from Redis.
TEST_F(UserTest, LoginAnswersUserWithStableTokenAndNoSecrets) {
  User u = AddUser("s3cret pass");
  // Set to true because the encoder leaves out a false flag, and the check for it below would find
  // no key.
  u.NeedUpdatePassword = true;
  ASSERT_TRUE(drivers::SQLDB->Update(u).ok());

  auto r1 = PostForm(url_, {{"email", u.Email}, {"password", "s3cret pass"}});
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto j = r1.Json();
  ASSERT_EQ(j["code"], 10200) << r1.body;
  const auto& d = j["data"];
  EXPECT_EQ(d["id"], u.Id);
  EXPECT_EQ(d["name"], u.Name);
  EXPECT_EQ(d["phone"], "12345");
  EXPECT_EQ(d["needUpdatePassword"], true);
  ASSERT_TRUE(d["token"].is_string());
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(d["token"].get<std::string>().size(), 36u);
  for (const char* k : {"password", "email", "createTime", "description", "enabled"})
    EXPECT_FALSE(d.contains(k)) << k;

  auto r2 = PostForm(url_, {{"email", u.Email}, {"password", "s3cret pass"}});
  ASSERT_EQ(r2.Code(), 10200);
  EXPECT_EQ(r2.Json()["data"]["token"], d["token"]);
  auto held = drivers::REDIS->Get(TokenKey(u.Id));
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, d["token"].get<std::string>());
}

// Plants a token with a lifetime of 2 seconds and logs in while it lives. Had that login renewed
// the key, it would still be there after 2600 ms and the second login would return it again.
TEST_F(UserTest, LaterLoginDoesNotRenewTokenLifetime) {
  User u = AddUser("pw");
  ASSERT_TRUE(drivers::REDIS->Save(TokenKey(u.Id), "short-lived-token", 2).ok());
  auto r1 = PostForm(url_, {{"email", u.Email}, {"password", "pw"}});
  ASSERT_EQ(r1.Code(), 10200);
  EXPECT_EQ(r1.Json()["data"]["token"], "short-lived-token");
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  auto r2 = PostForm(url_, {{"email", u.Email}, {"password", "pw"}});
  ASSERT_EQ(r2.Code(), 10200);
  EXPECT_NE(r2.Json()["data"]["token"], "short-lived-token");  // the key ran out despite r1
}

// Sends one form per case to the real handler and compares the HTTP status; a refused login must
// also have an empty body.
TEST_F(UserTest, FailuresAnswerBareStatuses) {
  User u = AddUser("right");
  User legacy = AddUser("legacy", "$2b$");
  // A hash written by other bcrypt implementations ("$2a$") works alike.
  legacy.Password = "$2a$" + Bcrypt("legacy").substr(4);
  ASSERT_TRUE(drivers::SQLDB->Update(legacy).ok());
  User disabled = AddUser("enabled no more");
  disabled.Enabled = false;
  ASSERT_TRUE(drivers::SQLDB->Update(disabled).ok());
  User broken = AddUser("x");
  // Lacks the "$2" start, so CheckPassword turns it down before libcrypt sees it, and the answer
  // is 401 rather than 500.
  broken.Password = "not-a-bcrypt-hash";
  ASSERT_TRUE(drivers::SQLDB->Update(broken).ok());

  // The statuses follow the handler's exits: 400 for a blank value, 500 when Login returns an
  // error, as for an address without a row, and 401 when it returns false. The NUL case passes the
  // length 7 because a plain C string would end after "right", which is the correct password.
  struct Case {
    std::string name, email, password;
    int status;
  } cases[] = {
      {"wrong password", u.Email, "wrong", 401},
      {"password with NUL after the right one", u.Email, std::string("right\0x", 7), 401},
      {"unknown address", "nobody-" + std::to_string(UniqueId()) + "@example.test", "right", 500},
      {"blank email", "  ", "right", 400},
      {"blank password", u.Email, " \t", 400},
      {"unusable stored hash", broken.Email, "x", 401},
      {"$2a$ hash", legacy.Email, "legacy", 200},
      {"disabled user, right password", disabled.Email, "enabled no more", 401},
  };
  for (const auto& c : cases) {
    auto r = PostForm(url_, {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status != 200) { EXPECT_EQ(r.body, "") << c.name; }
  }
  auto token = drivers::REDIS->Get(TokenKey(disabled.Id));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "");  // no token was made for the disabled user
}

class SyncTest : public UserTest {
 protected:
  // The base set-up is called by hand, since an override replaces it. Sync reads address and token
  // from the global configuration on each call, so pointing them at this test's fake cloud is
  // enough.
  void SetUp() override {
    UserTest::SetUp();
    ASSERT_TRUE(cloud_.Start().ok());
    config::CONFIGS.ZorvCloud.AuthServer = cloud_.BaseURL();
    config::CONFIGS.ZorvCloud.XToken = "user-sync-xtoken";
  }
  void TearDown() override {
    cloud_.Stop();
    UserTest::TearDown();
  }
  // Encodes a user the way the cloud would send it. Empty fields are left out, and the decoder
  // then keeps their defaults.
  static std::string UserJson(const User& u) { return utils::JsonEncode(u); }
  testsupport::FakeCloud cloud_;
};

// One reply both inserts a user and deletes another; afterwards the request, the table and a login
// of the new user are checked.
TEST_F(SyncTest, AppliesInsertsAndDeletesAndSendsLocalIds) {
  User gone = AddUser("old");
  User fresh;
  fresh.Id = UniqueId();
  fresh.Name = "fresh";
  fresh.Email = "fresh" + std::to_string(fresh.Id) + "@example.test";
  fresh.Password = Bcrypt("newpw");
  fresh.Enabled = true;
  created_.push_back(fresh.Id);
  cloud_.Script("POST", "/sync/user",
                {200, testsupport::Envelope(10200, "ok",
                                            "{\"insert\":[" + UserJson(fresh) + "],\"delete\":[" +
                                                std::to_string(gone.Id) + "]}")});
  // An empty record will do, as Sync uses none of its fields.
  User s;
  ASSERT_TRUE(s.Sync().ok());

  auto reqs = cloud_.Requests("/sync/user");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("xtoken").value_or(""), "user-sync-xtoken");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  auto ids = nlohmann::json::parse(reqs[0].body);
  ASSERT_TRUE(ids.is_array());
  // Looks for the one id instead of comparing the list, because the table may hold users that this
  // test did not create.
  EXPECT_NE(std::find(ids.begin(), ids.end(), gone.Id), ids.end());

  EXPECT_EQ(*drivers::SQLDB->SelectInt("select count(*) from auth_user where id = ?", gone.Id), 0);
  // The login shows that the hash arrived in the table unchanged, which a row count could not
  // tell.
  auto r = PostForm(url_, {{"email", fresh.Email}, {"password", "newpw"}});
  EXPECT_EQ(r.Code(), 10200) << r.body;
}

// Each reply makes Sync fail at a different step: HTTP status, reply code, decoding, and the
// insert inside the transaction. The table must look the same after all of them.
TEST_F(SyncTest, FailuresChangeNothing) {
  User existing = AddUser("e");
  User fresh;
  fresh.Id = UniqueId();
  fresh.Email = "f" + std::to_string(fresh.Id) + "@example.test";
  created_.push_back(fresh.Id);
  // The new user stands before the one that already has a row, so its insert succeeds first and
  // only a rollback can take it out again.
  const std::string dupData = "{\"insert\":[" + UserJson(fresh) + "," + UserJson(existing) + "],\"delete\":[]}";
  struct Case {
    std::string name;
    testsupport::FakeCloud::Answer answer;
  } cases[] = {
      {"status above 299", {503, "down"}},
      {"code other than 10200", {200, testsupport::Envelope(10500, "no", "null")}},
      {"undecodable", {200, "{not json"}},
      {"duplicate id rolls back the whole pass", {200, testsupport::Envelope(10200, "ok", dupData)}},
  };
  for (auto& c : cases) {
    cloud_.Script("POST", "/sync/user", c.answer);
    User s;
    EXPECT_FALSE(s.Sync().ok()) << c.name;
    EXPECT_EQ(*drivers::SQLDB->SelectInt("select count(*) from auth_user where id = ?", fresh.Id), 0) << c.name;
    EXPECT_EQ(*drivers::SQLDB->SelectInt("select count(*) from auth_user where id = ?", existing.Id), 1) << c.name;
  }
}

// Expects the pass at the start of the loop and a second one for the timer's first marker; the
// next marker is a day away. The count is exact because no other test here starts the loop, and
// direct calls of Sync do not count.
TEST_F(SyncTest, LoopRunsTwiceRightAfterStart) {
  cloud_.Script("POST", "/sync/user", {200, testsupport::Envelope(10200, "ok", "{\"insert\":[],\"delete\":[]}")});
  InitUserSyncTimer();
  ASSERT_TRUE(SyncUser().ok());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SyncPasses() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Leaves time for an unwanted third pass to show up before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(SyncPasses(), 2u);
  // Failed passes are counted too, so the requests are checked as well.
  EXPECT_EQ(cloud_.Count("/sync/user"), 2u);
}

}  // namespace
}  // namespace user
