// The device routes of "/mg" against fake portals and the real database.
#include "management/tests/mg_fixture.h"

#include <functional>

#include "management/pins.h"
#include "utils/codec.h"

namespace management::testing {
namespace {

// Adds no members of its own. gtest builds a new fixture object for each test, so the server,
// portals and row ids seen in one test are not shared with the next.
class DeviceRoutes : public MgTest {};

TEST_F(DeviceRoutes, ListProbesEveryDevice) {
  auto& online = NewPortal();
  auto& refused = NewPortal();
  refused.SetBatteryStatus(401);
  auto& broken = NewPortal();
  int64_t onlineId = Register(online);
  Register(refused);
  int64_t brokenId = Register(broken);
  // A stored password that does not decode: the device is not probed and keeps "ENABLED".
  drivers::SQLDB->Exec("update biz_device set password = ? where id = ?", std::string("a"), brokenId);
  // A stored password whose enciphered form was changed: not probed either.
  auto& tampered = NewPortal();
  int64_t tamperedId = Register(tampered);
  std::string sealed = StorePassword("s3cr=t").value();
  sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
  drivers::SQLDB->Exec("update biz_device set password = ? where id = ?", sealed, tamperedId);
  // Registered and pinned, but silent: it accepts connections and never answers.
  auto& silent = NewPortal();
  Device gone;
  gone.Id = Register(silent);
  ASSERT_TRUE(RecordPin(silent.IP(), silent.PublicKeyPin()).ok());
  silent.SetBlackHole(true);

  auto t0 = std::chrono::steady_clock::now();
  Envelope e = Get("/device/list");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 7.0) << "the battery read gives up after 5 seconds";
  EXPECT_GE(took, 4.5);
  ASSERT_EQ(e.code, 10200);
  ASSERT_TRUE(e.data.is_object());
  EXPECT_EQ(e.data.begin().key(), "device_count");
  EXPECT_EQ(e.data["device_count"].get<size_t>(), e.data["devices"].size());
  std::map<std::string, std::string> status;
  std::vector<size_t> lengths;
  for (const auto& d : e.data["devices"]) {
    lengths.push_back(d["status"].get<std::string>().size());
    EXPECT_EQ(d["password"], "");
    EXPECT_TRUE(d["appInfo"].is_object());
    if (d["id"] == gone.Id) status["gone"] = d["status"];
  }
  EXPECT_TRUE(std::is_sorted(lengths.begin(), lengths.end()));
  for (const auto& d : Mine(e.data["devices"])) status[d["ip"]] = d["status"];
  EXPECT_EQ(status[online.IP()], "Online");
  EXPECT_EQ(status[refused.IP()], "Connection Failed");
  EXPECT_EQ(status[broken.IP()], "ENABLED");
  EXPECT_EQ(status[tampered.IP()], "ENABLED");
  EXPECT_EQ(status["gone"], "Not Online");
  EXPECT_TRUE(silent.Requests().empty());
  // The probe authenticates with the plain password.
  auto reads = online.Requests("/api/power/battery");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].authPassword, "s3cr=t");
  (void)onlineId;
}

// The row is stored as enabled, yet the answer says "Connecting": this listing puts a placeholder
// in place of the stored status and leaves the portal alone.
TEST_F(DeviceRoutes, ListDefaultDoesNotProbe) {
  auto& p = NewPortal();
  Register(p);
  Envelope e = Get("/device/listDefault");
  ASSERT_EQ(e.code, 10200);
  auto mine = Mine(e.data);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["status"], "Connecting");
  EXPECT_EQ(mine[0]["password"], "");
  EXPECT_EQ(p.Requests().size(), 0u);
}

// Covers a blank address, a good one, one that nobody answers, and a missing setting. The same
// server runs throughout, so the changed result after unsetenv shows that the environment is read
// per call and not once at start.
TEST_F(DeviceRoutes, StartPairUsesInstallationCredentials) {
  auto& p = NewPortal();
  ::setenv(kStartPairUserEnv, "pairuser", 1);
  ::setenv(kStartPairPasswordEnv, "pairpw", 1);
  // Two spaces count as a missing address. The refusal comes before a request is sent, which is
  // why just one call is recorded below.
  EXPECT_EQ(Post("/device/startPair", {{"ip", "  "}}).code, 10400);
  EXPECT_EQ(Post("/device/startPair", {{"ip", p.IP()}}).code, 10200);
  auto calls = p.Requests("/api/authorize/startpair");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authUser, "pairuser");
  EXPECT_EQ(calls[0].authPassword, "pairpw");
  EXPECT_FALSE(calls[0].hasCsrf);
  EXPECT_EQ(Post("/device/startPair", {{"ip", RandomLoopback()}}).code, 10500);  // unreachable
  ::unsetenv(kStartPairUserEnv);
  ::unsetenv(kStartPairPasswordEnv);
  // Without the setting no request can be made.
  EXPECT_EQ(Post("/device/startPair", {{"ip", p.IP()}}).code, 10500);
  // Still the one request from the successful call: the attempt without credentials stopped before
  // reaching the portal.
  EXPECT_EQ(p.Requests("/api/authorize/startpair").size(), 1u);
}

TEST_F(DeviceRoutes, PairChecksInputsInOrder) {
  auto& p = NewPortal();
  p.SetPin("777");
  struct Case {
    std::map<std::string, std::string> form;
    std::string data;
  } cases[] = {
      {{{"pin", "1"}}, "ip is nil"},
      {{{"ip", p.IP()}}, "pin is nil"},
      {{{"ip", p.IP()}, {"pin", "777"}, {"username", " "}}, "username"},
      {{{"ip", p.IP()}, {"pin", "777"}, {"username", "u"}}, "password"},
  };
  for (const auto& c : cases) {
    Envelope e = Post("/device/pair", c.form);
    EXPECT_EQ(e.code, 10400);
    EXPECT_EQ(e.data, c.data);
  }
  EXPECT_EQ(p.Requests().size(), 0u);
  EXPECT_EQ(Post("/device/pair", {{"ip", p.IP()}, {"pin", "000"}, {"username", "u"}, {"password", "pw"}}).code,
            10500);
  EXPECT_EQ(Post("/device/pair", {{"ip", p.IP()}, {"pin", "777"}, {"username", "u"}, {"password", "pw"}}).code,
            10200);
  Device d;
  d.IP = p.IP();
  ASSERT_TRUE(*d.IsPaired());
  EXPECT_EQ(d.Password.rfind("enc1:", 0), 0u) << "stored enciphered";
  EXPECT_EQ(OpenPassword(d.Password).value(), "pw");
}

TEST_F(DeviceRoutes, CredentialsTheTableCannotHoldAreRefusedFirst) {
  auto& p = NewPortal();
  p.SetPin("777");
  const std::string longPw(353, 'p'), longUser(256, 'u');
  struct Case {
    const char* route;
    std::map<std::string, std::string> form;
  } cases[] = {
      {"/device/pair", {{"ip", p.IP()}, {"pin", "777"}, {"username", "u"}, {"password", longPw}}},
      {"/device/pair", {{"ip", p.IP()}, {"pin", "777"}, {"username", longUser}, {"password", "pw"}}},
      {"/device/add", {{"ip", p.IP()}, {"username", "admin"}, {"password", longPw}}},
      {"/device/add", {{"ip", p.IP()}, {"username", longUser}, {"password", "s3cr=t"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Post(c.route, c.form).code, 10400) << c.route;
  EXPECT_EQ(p.Requests().size(), 0u) << "no portal call";
  Device d;
  d.IP = p.IP();
  EXPECT_FALSE(*d.IsPaired());
  // At the limit the pairing goes through and the row holds it.
  ASSERT_EQ(Post("/device/pair", {{"ip", p.IP()}, {"pin", "777"}, {"username", std::string(255, 'u')},
                                  {"password", std::string(352, 'p')}}).code,
            10200);
  ASSERT_TRUE(*d.IsPaired());
  EXPECT_EQ(d.Password.size(), 512u);
}

TEST_F(DeviceRoutes, AddReadsMachineName) {
  auto& p = NewPortal("admin", "pw");
  p.SetMachineName("LAB-HOLO-7");
  EXPECT_EQ(Post("/device/add", {{"ip", p.IP()}, {"username", "admin"}}).code, 10400);
  EXPECT_EQ(Post("/device/add", {{"ip", p.IP()}, {"username", "admin"}, {"password", "bad"}}).code, 10500);
  EXPECT_EQ(Post("/device/add", {{"ip", p.IP()}, {"username", "admin"}, {"password", "pw"}}).code, 10200);
  Device d;
  d.IP = p.IP();
  ASSERT_TRUE(*d.IsPaired());
  EXPECT_EQ(d.DeviceName, "LAB-HOLO-7");
  EXPECT_EQ(StoredPin(p.IP()).value(), p.PublicKeyPin()) << "adding pins the key read before its first call";
  EXPECT_EQ(d.Status, "ENABLED");
}

// A registered address is answered from the table without contacting the device. For an unknown
// one the route answers false and also starts pairing on the device, so it needs the same two
// environment settings as startPair.
TEST_F(DeviceRoutes, IsPair) {
  auto& known = NewPortal();
  auto& fresh = NewPortal();
  Register(known);
  ::setenv(kStartPairUserEnv, "pairuser", 1);
  ::setenv(kStartPairPasswordEnv, "pairpw", 1);
  Envelope a = Post("/device/isPair", {{"ip", known.IP()}});
  EXPECT_EQ(a.code, 10200);
  EXPECT_EQ(a.data, true);
  EXPECT_EQ(known.Requests().size(), 0u);
  Envelope b = Post("/device/isPair", {{"ip", fresh.IP()}});
  EXPECT_EQ(b.code, 10200);
  EXPECT_EQ(b.data, false);
  EXPECT_EQ(fresh.Count("POST", "/api/authorize/startpair"), 1u);
  // This address is neither registered nor reachable, so starting the pairing fails and the answer
  // is an error, not false.
  EXPECT_EQ(Post("/device/isPair", {{"ip", RandomLoopback()}}).code, 10500);
  EXPECT_EQ(Post("/device/isPair", {}).code, 10400);
  ::unsetenv(kStartPairUserEnv);
  ::unsetenv(kStartPairPasswordEnv);
}

// The steps depend on their order: the restart counter builds up from call to call, and the row
// has to exist until the final delete.
TEST_F(DeviceRoutes, ShutdownRestartDelete) {
  auto& p = NewPortal();
  int64_t id = Register(p);
  EXPECT_EQ(Post("/device/shutdown", {}).code, 10400);
  EXPECT_EQ(Post("/device/shutdown", {{"id", "99999999999"}}).code, 10500);
  // A present but non-numeric id gets past the check for a missing one and ends like an id without
  // a row.
  EXPECT_EQ(Post("/device/restart", {{"id", "abc"}}).code, 10500);
  EXPECT_EQ(p.Requests().size(), 0u);
  EXPECT_EQ(Post("/device/shutdown", {{"id", std::to_string(id)}}).code, 10200);
  EXPECT_EQ(Post("/device/restart", {{"id", std::to_string(id)}}).code, 10200);
  EXPECT_EQ(p.Shutdowns(), 1);
  EXPECT_EQ(p.Restarts(), 1);
  // A value in the body goes before the query's value of the same key.
  EXPECT_EQ(Post("/device/restart?id=0", {{"id", std::to_string(id)}}).code, 10200);
  // With an empty body the id in the query is used.
  EXPECT_EQ(Post("/device/restart?id=" + std::to_string(id), {}).code, 10200);
  // Three restarts: the plain post, the one with id=0 in the query, and the one with the id in the
  // query alone.
  EXPECT_EQ(p.Restarts(), 3);
  p.Fail("POST", "/api/control/restart", 500);
  EXPECT_EQ(Post("/device/restart", {{"id", std::to_string(id)}}).code, 10500);

  // Deleting with an unusable id reports success but removes nothing, as the load of the row just
  // below confirms.
  EXPECT_EQ(Post("/device/delete", {{"id", "abc"}}).code, 10200);
  Device still;
  still.Id = id;
  EXPECT_TRUE(still.Get().ok());
  EXPECT_EQ(Post("/device/delete", {{"id", std::to_string(id)}}).code, 10200);
  EXPECT_TRUE(drivers::IsNoRows(still.Get()));
}

std::string StatusOf(const std::vector<nlohmann::json>& mine) {
  return mine.size() == 1 ? mine[0].value("status", "") : "(" + std::to_string(mine.size()) + " rows)";
}

TEST_F(DeviceRoutes, PortalKeysPinnedOnFirstUse) {
  const std::string kPassword = "portal-Secret-7741";
  auto& p = NewPortal("admin", kPassword);
  p.SetPin("777");
  const std::string firstKey = p.PublicKeyPin();
  ASSERT_EQ(firstKey.rfind("sha256//", 0), 0u);
  // Pairing reads the key and stores it with the row.
  ASSERT_EQ(Post("/device/pair", {{"ip", p.IP()}, {"pin", "777"}, {"username", "admin"}, {"password", kPassword}}).code,
            10200);
  EXPECT_EQ(StoredPin(p.IP()).value(), firstKey);
  Device d;
  d.IP = p.IP();
  ASSERT_TRUE(*d.IsPaired());
  deviceIds_.push_back(d.Id);
  const std::string id = std::to_string(d.Id);

  struct Step {
    const char* what;
    std::function<void()> before;
    const char* status;  // in "/device/list"
    int restart;         // "/device/restart"
    bool reached;        // any request reached the fake
  } steps[] = {
      {"match", [] {}, "Online", 10200, true},
      {"re-keyed", [&] { ASSERT_TRUE(p.Rekey().ok()); }, "Not Online", 10500, false},
      {"still re-keyed", [] {}, "Not Online", 10500, false},
  };
  for (auto& step : steps) {
    step.before();
    p.ClearRequests();
    EXPECT_EQ(StatusOf(Mine(Get("/device/list").data["devices"])), step.status) << step.what;
    EXPECT_EQ(Post("/device/restart", {{"id", id}}).code, step.restart) << step.what;
    EXPECT_EQ(!p.Requests().empty(), step.reached) << step.what;
    EXPECT_EQ(StoredPin(p.IP()).value(), firstKey) << step.what << ": the first writer wins";
  }
  // The refusal names the address, both keys and the remedy.
  AppMgr m;
  m.DeviceId = id;
  utils::Status st = m.Restart();
  ASSERT_FALSE(st.ok());
  for (const std::string& part : {p.IP(), firstKey, p.PublicKeyPin(), std::string("delete it and pair it again")})
    EXPECT_NE(st.message().find(part), std::string::npos) << part << " in " << st.message();
  // The password never shows (a short one could turn up by chance inside the Base64 keys).
  EXPECT_EQ(st.message().find(kPassword), std::string::npos);

  // Deleting the address's last row drops its pin: pairing again pins the new key.
  ASSERT_EQ(Post("/device/delete", {{"id", id}}).code, 10200);
  EXPECT_EQ(StoredPin(p.IP()).value(), "");
  ASSERT_EQ(Post("/device/pair", {{"ip", p.IP()}, {"pin", "777"}, {"username", "admin"}, {"password", kPassword}}).code,
            10200);
  EXPECT_EQ(StoredPin(p.IP()).value(), p.PublicKeyPin());
  EXPECT_EQ(StatusOf(Mine(Get("/device/list").data["devices"])), "Online");
}

TEST_F(DeviceRoutes, RowWithoutPinIsPinnedAtFirstContact) {
  auto& p = NewPortal();
  int64_t a = Register(p);  // an older row: no pin stored
  EXPECT_EQ(StoredPin(p.IP()).value(), "");
  EXPECT_EQ(StatusOf(Mine(Get("/device/list").data["devices"])), "Online");
  EXPECT_EQ(StoredPin(p.IP()).value(), p.PublicKeyPin());
  // A second row of the same address shares the pin; only deleting the last one drops it.
  int64_t b = Register(p);
  ASSERT_EQ(Post("/device/delete", {{"id", std::to_string(a)}}).code, 10200);
  EXPECT_EQ(StoredPin(p.IP()).value(), p.PublicKeyPin());
  ASSERT_TRUE(p.Rekey().ok());
  p.ClearRequests();
  EXPECT_EQ(Post("/device/restart", {{"id", std::to_string(b)}}).code, 10500);
  EXPECT_TRUE(p.Requests().empty());
  ASSERT_EQ(Post("/device/delete", {{"id", std::to_string(b)}}).code, 10200);
  EXPECT_EQ(StoredPin(p.IP()).value(), "");
}

TEST_F(DeviceRoutes, LocalIps) {
  Envelope e = Get("/device/localIps");
  EXPECT_EQ(e.code, 10200);
  EXPECT_EQ(e.data, nlohmann::json::array({kServerIP}));
  // Replaces the fixture's lister for the rest of this test; TearDown resets it.
  utils::SetAddressLister([] { return utils::Result<std::vector<std::string>>(std::vector<std::string>{"::1"}); });
  // With nothing left the data is an empty array, not null.
  EXPECT_EQ(Get("/device/localIps").data, nlohmann::json::array());
}

}  // namespace
}  // namespace management::testing
