// The portal client against the fake HTTPS portal: csrf token, time-out state, status codes,
// parameter encodings, file checks and downloads, pairing.
#include "management/tests/mg_fixture.h"

#include <functional>

#include "management/pins.h"

#include <fstream>

#include "utils/codec.h"

namespace management::testing {
namespace {

// Drives Sender directly against a fake portal, mostly without going through the "/mg" routes.
class PortalTest : public MgTest {
 protected:
  // The defaults match those of NewPortal, so Client(p) is accepted; tests pass other values to be
  // refused or to pair as a new user.
  Sender Client(testsupport::FakePortal& p, const std::string& user = "admin", const std::string& pw = "s3cr=t") {
    Sender s;
    s.IP = p.IP();
    s.Username = user;
    s.Password = pw;
    return s;
  }
};

TEST_F(PortalTest, CsrfTokenFromFirstCookie) {
  auto& p = NewPortal();
  p.SetCsrfToken("tok123");
  Sender s = Client(p);
  ASSERT_TRUE(s.ShutDown().ok());
  EXPECT_EQ(s.Csrf, "tok123");
  EXPECT_EQ(p.Shutdowns(), 1);
  auto calls = p.Requests("/api/control/shutdown");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].csrf, "tok123");
}

TEST_F(PortalTest, CookieFormsAtAPortalThatChecksTheToken) {
  auto& p = NewPortal();
  p.SetCsrfToken("tok9");
  struct Case {
    testsupport::FakePortal::CookieForm form;
    bool restarts;
  } cases[] = {
      {testsupport::FakePortal::CookieForm::Plain, true},
      {testsupport::FakePortal::CookieForm::WithAttributes, true},
      {testsupport::FakePortal::CookieForm::WithoutEquals, false},  // no token: the portal says 403
  };
  for (const auto& c : cases) {
    p.SetCookieForm(c.form);
    p.ClearRequests();
    Sender s = Client(p);
    EXPECT_EQ(s.Restart().ok(), c.restarts) << int(c.form);
    auto calls = p.Requests("/api/control/restart");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, c.restarts ? 200 : 403);
  }
}

TEST_F(PortalTest, CsrfCuts) {
  struct Case {
    const char* cookie;
    bool ok;
    const char* token;  // Csrf afterwards (it keeps "held" when the cookie has no value)
  } cases[] = {
      {"CSRF-Token=abc", true, "abc"},
      {"CSRF-Token=abc; Path=/", true, "abc"},
      {"CSRF-Token=abc;Path=/;Secure", true, "abc"},
      {"CSRF-Token= abc ; Path=/", true, "abc"},
      {"CSRF-Token=abc=def", true, "abc"},
      {"CSRF-Token=", true, ""},
      {"novalue", false, "held"},
      {"", false, "held"},
  };
  for (const auto& c : cases) {
    Sender s;
    s.Csrf = "held";
    EXPECT_EQ(s.setCsrfFrom(c.cookie).ok(), c.ok) << c.cookie;
    EXPECT_EQ(s.Csrf, c.token) << c.cookie;
  }
}

TEST_F(PortalTest, NoCookieFailsShutdownButNotRestart) {
  auto& p = NewPortal();
  p.SetCsrfToken("");  // the battery read sets no cookie
  Sender s = Client(p);
  EXPECT_FALSE(s.ShutDown().ok());
  // Shutdown gives up before its own request when no token was obtained, so the portal sees no
  // post.
  EXPECT_EQ(p.Count("POST", "/api/control/shutdown"), 0u);
  // Restart goes on without the header; this portal then refuses it for lack of a token.
  EXPECT_FALSE(s.Restart().ok());
  auto calls = p.Requests("/api/control/restart");
  ASSERT_EQ(calls.size(), 1u);
  // The request did arrive, just without the header, which separates this case from the shutdown
  // above.
  EXPECT_FALSE(calls[0].hasCsrf);
}

TEST_F(PortalTest, BatteryCodes) {
  auto& p = NewPortal();
  Sender bad = Client(p, "admin", "wrong");
  EXPECT_FALSE(bad.GetBatteryState().ok());
  // The status is kept as text, and it can be read even though the call itself returned an error.
  EXPECT_EQ(bad.RespCode, "401");
  // After a battery read the client's time-out stands at five seconds, also when the read was
  // refused.
  EXPECT_EQ(bad.RequestTimeOut, std::chrono::seconds(5));

  Sender good = Client(p);
  EXPECT_TRUE(good.GetBatteryState().ok());
  EXPECT_NE(good.RespData.find("RemainingCapacity"), std::string::npos);

  Sender nowhere;
  nowhere.IP = RandomLoopback();  // nothing listens there (resolver gives port 1)
  nowhere.Username = "a";
  nowhere.Password = "b";
  EXPECT_FALSE(nowhere.GetBatteryState().ok());
  // "0" means that no HTTP answer came at all, in contrast to the "401" of a portal that did
  // answer.
  EXPECT_EQ(nowhere.RespCode, "0");
}

TEST_F(PortalTest, ShortReadsTimeOutAgainstASilentPeer) {
  auto& p = NewPortal();
  ASSERT_TRUE(RecordPin(p.IP(), p.PublicKeyPin()).ok());  // the call itself meets the silence
  p.SetBlackHole(true);  // accepts, never answers
  Sender s = Client(p);
  auto timed = [](const std::function<utils::Status()>& call) {
    auto t0 = std::chrono::steady_clock::now();
    utils::Status st = call();
    EXPECT_FALSE(st.ok());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double battery = timed([&] { return s.GetBatteryState(); });
  EXPECT_GE(battery, 4.5);
  EXPECT_LT(battery, 7.0);
  EXPECT_EQ(s.RespCode, "0");
  // The 5 seconds hold for every later GET of the same client.
  double later = timed([&] { return s.ListApps(); });
  EXPECT_GE(later, 4.5);
  EXPECT_LT(later, 7.0);
  EXPECT_TRUE(p.Requests().empty());
}

// Values go through two encodings: "ab" is "YWI=" in base64, and the "=" is then escaped to "%3D".
// Stopping names the parameter "package", starting names it "appid".
TEST_F(PortalTest, StartAndStopSendBase64Names) {
  auto& p = NewPortal();
  Sender s = Client(p);
  // The portal records the request before refusing it, so the failing calls can still be inspected
  // below.
  EXPECT_FALSE(s.StopModernApp("ab", "false").ok());  // no such app on the device: 404
  EXPECT_FALSE(s.StartModernApp("ab").ok());
  auto stop = p.Requests("/api/taskmanager/app");
  ASSERT_EQ(stop.size(), 2u);
  EXPECT_EQ(stop[0].method, "DELETE");
  // The comparison covers the whole query, so it also shows that the second argument, "false", is
  // not sent there.
  EXPECT_EQ(stop[0].rawQuery, "package=YWI%3D");
  EXPECT_EQ(stop[1].method, "POST");
  EXPECT_EQ(stop[1].rawQuery, "appid=YWI%3D");
  EXPECT_TRUE(stop[0].hasCsrf);
  EXPECT_EQ(stop[0].authUser, "admin");
  EXPECT_EQ(stop[0].authPassword, "s3cr=t");
}

// Each read takes the next scripted state. The status code itself is the result, stored as text in
// RespData, and both 204 and 200 count as success.
TEST_F(PortalTest, PackageManagerState) {
  auto& p = NewPortal();
  p.ScriptInstallStates({204, 200});
  Sender s = Client(p);
  ASSERT_TRUE(s.GrabAppsStat().ok());
  EXPECT_EQ(s.RespData, "204");
  ASSERT_TRUE(s.GrabAppsStat().ok());
  EXPECT_EQ(s.RespData, "200");
  p.Fail("GET", "/api/app/packagemanager/state", 404);
  utils::Status st = s.GrabAppsStat();
  ASSERT_FALSE(st.ok());
  // The error text carries the status and the portal's own message, so the cause can be seen from
  // it.
  EXPECT_NE(st.message().find("devicemanager request failed. status: 404,msg: fake portal failure"),
            std::string::npos);
}

TEST_F(PortalTest, FileExistsComparesExactly) {
  auto& p = NewPortal();
  auto pkg = testsupport::FakePortal::PackageFor("CfgApp_1.0.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  p.PutFile(pkg.PackageFullName, "LocalState", "config.ini", "Server_Url = 1.1.1.1\r\n");
  Sender s = Client(p);
  auto yes = s.CheckFileExists("LocalAppData", pkg.PackageFullName, "////LocalState", "config.ini");
  ASSERT_TRUE(yes.ok()) << yes.message();
  EXPECT_TRUE(*yes);
  // The name differs only in the case of its first letter. The call succeeds and answers false,
  // because the listing was read and holds no such name.
  auto no = s.CheckFileExists("LocalAppData", pkg.PackageFullName, "////LocalState", "Config.ini");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  // An unknown package is an error and not "false": here the folder could not be listed, so
  // nothing is known about the file.
  EXPECT_FALSE(s.CheckFileExists("LocalAppData", "NoSuchPkg", "////LocalState", "config.ini").ok());
}

// The package name and the file name both become parts of a local path, so each is tried with
// names that could leave the packages folder, and with an empty one.
TEST_F(PortalTest, DownloadRefusesPathNames) {
  auto& p = NewPortal();
  auto pkg = testsupport::FakePortal::PackageFor("DlApp_1.0.0.0_x86.appxbundle");
  p.AddPackage(pkg);
  p.PutFile(pkg.PackageFullName, "LocalState", "config.ini", "x=1\n");
  Sender s = Client(p);
  for (const char* bad : {"..", "a/b", "a\\b", ""}) {
    EXPECT_FALSE(s.DownloadFile("LocalAppData", bad, "////LocalState", "config.ini").ok()) << bad;
    EXPECT_FALSE(s.DownloadFile("LocalAppData", pkg.PackageFullName, "////LocalState", bad).ok()) << bad;
  }
  // Counted before the good download, so zero means that the bad names were refused without asking
  // the portal for a file.
  EXPECT_EQ(p.Requests("/api/filesystem/apps/file").size(), 0u);
  auto local = s.DownloadFile("LocalAppData", pkg.PackageFullName, "////LocalState", "config.ini");
  ASSERT_TRUE(local.ok()) << local.message();
  // The file lands in a folder named after the package, so equal file names from different
  // packages do not overwrite one another.
  EXPECT_EQ(*local, PackagesDir() + pkg.PackageFullName + "/config.ini");
  std::ifstream in(*local);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "x=1\n");
}

TEST_F(PortalTest, PairRegistersDevice) {
  auto& p = NewPortal("factory", "factory-pw");
  p.SetPin("424242");
  Sender s = Client(p, "newuser", "new pass");
  ASSERT_TRUE(s.Pair("424242", "newuser", "new pass").ok());
  auto pair = p.Requests("/api/authorize/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].rawQuery, "password=new+pass&pin=424242&username=newuser");
  // The machine-name read sends the same parameters again (they persist in the client).
  auto mn = p.Requests("/api/os/machinename");
  ASSERT_EQ(mn.size(), 1u);
  EXPECT_EQ(mn[0].rawQuery, pair[0].rawQuery);

  Device d;
  d.IP = p.IP();
  auto paired = d.IsPaired();
  ASSERT_TRUE(paired.ok()) << paired.message();
  ASSERT_TRUE(*paired);
  EXPECT_EQ(d.Password.rfind("enc1:", 0), 0u) << "stored form";
  EXPECT_EQ(OpenPassword(d.Password).value(), "new pass");
  EXPECT_EQ(d.Username, "newuser");
  EXPECT_EQ(d.Status, "ENABLED");
  Device byId;
  byId.Id = d.Id;
  ASSERT_TRUE(byId.Get().ok());
  EXPECT_EQ(byId.Password, "new pass");  // plain form only from the load by id
}

// The pin is right, so the failure comes from the name read that follows. The row must be written
// after that read, or a half-finished pairing would be left in the table.
TEST_F(PortalTest, PairWithoutMachineNameInsertsNothing) {
  auto& p = NewPortal();
  p.SetPin("1");
  p.Fail("GET", "/api/os/machinename", 500);
  Sender s = Client(p, "admin", "s3cr=t");
  EXPECT_FALSE(s.Pair("1", "admin", "s3cr=t").ok());
  Device d;
  d.IP = p.IP();
  auto paired = d.IsPaired();
  // A missing row is a normal answer, a successful lookup with the value false, and not an error.
  ASSERT_TRUE(paired.ok());
  EXPECT_FALSE(*paired);
}

TEST_F(PortalTest, SendingErrorsNeverCarryCredentials) {
  Sender s;
  s.IP = RandomLoopback();  // nothing listens there
  s.Username = "setup-user";
  s.Password = "Very$ecretPw";
  utils::Status st = s.Pair("1234", "setup-user", "Very$ecretPw");
  ASSERT_FALSE(st.ok());
  // Searches for the tail of the password, which has letters only. It would be found whether or
  // not the "$" before it had been escaped in a URL.
  EXPECT_EQ(st.message().find("ecretPw"), std::string::npos) << st.message();
  // The path must survive in the message, so that it still tells which call failed.
  EXPECT_NE(st.message().find("/api/authorize/pair"), std::string::npos) << st.message();
}

TEST_F(PortalTest, PackagesFolderCreation) {
  const std::string blocked = tmp_ + "/blocked";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // folder calls run.
  std::ofstream(blocked) << "a file where the folder should be";
  SetPackagesDir(blocked + "/packages/");
  EXPECT_FALSE(InitPackagesFolder().ok());
  // Here the path itself exists but is a file, so existence alone must not pass as success.
  SetPackagesDir(blocked);
  EXPECT_FALSE(InitPackagesFolder().ok());
  // Three missing levels have to be created in one call.
  SetPackagesDir(tmp_ + "/fresh/a/b/");
  EXPECT_TRUE(InitPackagesFolder().ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ + "/fresh/a/b"));
  EXPECT_TRUE(InitPackagesFolder().ok());  // already a folder
}

// With no device online both the manager and the route report success with an empty result, not an
// error.
TEST_F(PortalTest, NoDeviceOnlineGivesEmptyLists) {
  // Rows of other tests point at addresses without a portal here, so none of them is online.
  AppMgr m;
  ASSERT_TRUE(m.GetOnlineDeivces().ok());
  EXPECT_TRUE(m.Devices.List.empty());
  utils::WebPage wp;
  wp.Url = Base() + "/application/listDetail";
  wp.Method = "POST";
  wp.BodyType = "application/x-www-form-urlencoded";
  wp.Body = std::make_shared<utils::StringReader>("appId=1");
  ASSERT_TRUE(wp.DoRequest().ok());
  Envelope e = Decode(wp);
  EXPECT_EQ(e.code, 10200);
  // The number of devices travels in a response header, while the data is an empty array and not
  // null.
  EXPECT_EQ(wp.RespHeader.Get("deviceCount"), "0");
  EXPECT_EQ(e.data, nlohmann::json::array());
}

TEST_F(PortalTest, RegistryLookups) {
  auto& p = NewPortal();
  int64_t a = Register(p);
  Register(p);  // the same address twice
  Device byIp;
  byIp.IP = p.IP();
  // Two rows for one address make the answer ambiguous, so the lookup fails instead of picking
  // one.
  EXPECT_FALSE(byIp.IsPaired().ok());
  // Zero, a negative and a huge id must all give the no-rows error, which callers can tell apart
  // from a database failure.
  for (int64_t id : {int64_t(0), int64_t(-5), int64_t(1) << 60}) {
    Device d;
    d.Id = id;
    EXPECT_TRUE(drivers::IsNoRows(d.Get())) << id;
  }
  // A damaged stored password fails the load by id but stays in the whole-table load.
  drivers::SQLDB->Exec("update biz_device set password = ? where id = ?", std::string("a"), a);
  Device bad;
  bad.Id = a;
  // One character is too short to be valid base64, so decoding fails, and the load by id fails
  // with it.
  EXPECT_FALSE(bad.Get().ok());
  Devices all;
  ASSERT_TRUE(all.Get().ok());
  // Both rows of the portal's address are still listed, the damaged one included, since loading
  // the whole table does not decode passwords.
  EXPECT_EQ(Mine(nlohmann::json::parse(utils::JsonEncode(all.List))).size(), 2u);
  Device none;
  none.Id = int64_t(1) << 61;
  // Deleting an id without a row counts as success.
  EXPECT_TRUE(none.Delete().ok());
}

}  // namespace
}  // namespace management::testing
