// Pure pieces of device management: progress texts, orderings, "config.ini" rules, package
// names, request-layer validation and query encoding, the JSON that clients see.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "management/appmgr.h"
#include "management/application.h"
#include "management/device.h"
#include "management/jsonci.h"
#include "management/portal.h"
#include "management/progress.h"
#include "management/tasks.h"
#include "config/config.h"
#include "utils/codec.h"
#include "utils/json.h"

namespace management {
namespace {

// The texts are compared digit by digit because clients receive them as strings. Stage 6 of 9 ends
// in 66 and not in a rounded 67: that is what double arithmetic leaves when the fraction is taken
// first and then multiplied by 100.
TEST(InstallProgress, TextsForNineStages) {
  const char* want[] = {"0",  "11.11111111111111", "22.22222222222222", "33.33333333333333",
                        "44.44444444444444", "55.55555555555556", "66.66666666666666",
                        "77.77777777777779", "88.88888888888889", "100"};
  for (int s = 0; s <= 9; ++s) EXPECT_EQ(DeviceProcess::Text(s, 9), want[s]) << s;
  // Zero of zero stages has no percentage; the text is "NaN" and not an error.
  EXPECT_EQ(DeviceProcess::Text(0, 0), "NaN");
}

// Walks one record through its states. Reset starts at stage 0 of nine, Write moves one stage on,
// and Finish replaces the number with "OK".
TEST(InstallProgress, LifecycleOfTheRecord) {
  DeviceProcess p;
  EXPECT_EQ(p.Read(), "NaN");  // before any install
  p.Reset();
  p.Write();
  p.Write();
  // Two writes after the reset give stage 2 of 9, which is 22.2 percent.
  EXPECT_EQ(p.Read(), "22.22222222222222");
  EXPECT_EQ(p.Read(), "22.22222222222222");  // a failed install stays where it stopped
  p.Finish();
  EXPECT_EQ(p.Read(), "OK");
  p.Write();
  EXPECT_EQ(p.Read(), "OK");  // "OK" stays until the next reset
  p.Reset();
  EXPECT_EQ(p.Read(), "0");
}

// Sorting goes by the length of the text and not by the alphabet: 6, 7, 10 and 17 characters.
// Changing a status text can therefore change the order of the list.
TEST(Devices, SortByStatusLength) {
  Devices ds;
  for (const char* s : {"Not Online", "Online", "Connection Failed", "ENABLED"}) {
    Device d;
    d.Status = s;
    ds.List.push_back(d);
  }
  ds.Sort();
  std::vector<std::string> got;
  for (auto& d : ds.List) got.push_back(d.Status);
  EXPECT_EQ(got, (std::vector<std::string>{"Online", "ENABLED", "Not Online", "Connection Failed"}));
}

// The input starts with the state that must come last, and it holds two installed entries so that
// equal states are compared as well.
TEST(Applications, SortRunningThenInstalled) {
  Applications apps;
  int id = 0;
  for (const char* s : {kStateNotInstalled, kStateInstalled, kStateRunning, kStateInstalled}) {
    Application a;
    a.AppId = ++id;
    a.State = s;
    apps.List.push_back(a);
  }
  apps.Sort();
  EXPECT_EQ(apps.List[0].State, kStateRunning);
  EXPECT_EQ(apps.List[1].State, kStateInstalled);
  EXPECT_EQ(apps.List[2].State, kStateInstalled);
  EXPECT_EQ(apps.List[3].State, kStateNotInstalled);
  // The ordering is a strict weak one (equal states never "less"), so sorting is defined.
  EXPECT_FALSE(Applications::Less(apps.List[0], apps.List[0]));
  // Two entries in the same state but with different ids: the id takes no part in the comparison.
  EXPECT_FALSE(Applications::Less(apps.List[1], apps.List[2]));
}

// A text holds the address when each Server_Url or Share_Anchor_Url line carries it. One wrong
// line is enough to fail, while a text without such lines passes.
TEST(ConfigIni, CheckRules) {
  const std::string ip = "192.168.1.20";
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"blanks around = and none", "Server_Url = 192.168.1.20 \r\nShare_Anchor_Url=192.168.1.20\r\n", true},
      {"other server address", "Server_Url = 10.0.0.1 \r\nShare_Anchor_Url=192.168.1.20\r\n", false},
      {"other anchor address", "Server_Url = 192.168.1.20 \r\nShare_Anchor_Url=10.0.0.1\r\n", false},
      {"no managed lines", "A = 1\r\nB = 2\n", true},
      {"bare newline never matches", "Server_Url = 192.168.1.20\n", false},
      {"managed line without =", "Server_Url 192.168.1.20\r\n", false},
      {"leading white space", "   Server_Url = 192.168.1.20 \r\n", true},
      {"value ends at the next =", "Server_Url = 192.168.1.20=junk\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigHolds(c.text, ip), c.want) << c.name;
}

// Managed lines are rewritten to one form: leading blanks go, " = " surrounds the sign, and the
// line ends in a space and "\r\n", even where the input had no line end. The "[app]" line keeps
// its bare newline.
TEST(ConfigIni, RewriteKeepsOtherLines) {
  std::string in = "[app]\nServer_Url = 1.1.1.1\r\nName = x\r\n  Share_Anchor_Url=2.2.2.2";
  std::string out = RewriteConfig(in, "10.0.0.7");
  EXPECT_EQ(out, "[app]\nServer_Url = 10.0.0.7 \r\nName = x\r\nShare_Anchor_Url = 10.0.0.7 \r\n");
  // The rewritten text must pass the check for the same address, so the two functions have to be
  // changed together.
  EXPECT_TRUE(ConfigHolds(out, "10.0.0.7"));
}

TEST(PackageNames, AppNameAndVersion) {
  // The name is the text before the first "_".
  EXPECT_EQ(AppNameOf("MyApp_1.0.0.0_x86.appxbundle"), "MyApp");
  // The version lies between the first and the second "_". Without a second one it runs to the
  // end, so the file extension stays attached, as in the next check.
  EXPECT_EQ(VersionOf("MyApp_1.0.0.0_x86.appxbundle"), "1.0.0.0");
  EXPECT_EQ(VersionOf("MyApp_1.0.0.0.appxbundle"), "1.0.0.0.appxbundle");
  EXPECT_EQ(VersionOf("Tool_2.1_x64__8wekyb3d8bbwe"), "2.1");
  EXPECT_EQ(ParseId("42"), 42);
  // Unusable text gives 0 instead of an error, even with just a leading space. The registry has no
  // row with id 0, so such input finds nothing.
  EXPECT_EQ(ParseId("abc"), 0);
  EXPECT_EQ(ParseId(" 4"), 0);
  EXPECT_EQ(ParseId(""), 0);
}

TEST(PathElements, OnlyPlainNamesJoinLocalPaths) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x"}) EXPECT_FALSE(IsPlainPathElement(bad)) << bad;
  // "..a" is allowed: dots are refused only when the whole name is "." or "..", while either kind
  // of slash is refused wherever it stands.
  for (const char* good : {"MyApp_1.0.0.0_x86__pub", "config.ini", "..a"}) EXPECT_TRUE(IsPlainPathElement(good));
}

TEST(DeviceManager, Validation) {
  struct Case {
    std::string user, pass, ip, api;
    bool ok;
  } cases[] = {
      {"u", "p", "10.0.0.5", "/api/x", true},
      {"u", "p", "10.0.0.5:443", "/api/x", false},
      {"u", "p", "device.local", "/api/x", false},
      {"", "p", "10.0.0.5", "/api/x", false},
      {"u", "", "10.0.0.5", "/api/x", false},
      {"u", "p", "10.0.0.5", "api/x", false},
      {"u", "p", "010.0.0.5", "/api/x", false},
  };
  for (const auto& c : cases) {
    DeviceManager m;
    m.Username = c.user;
    m.Password = c.pass;
    m.IP = c.ip;
    m.Api = c.api;
    EXPECT_EQ(m.validate(), c.ok) << c.ip << " " << c.api;
    if (!c.ok) {
      utils::WebPage wp;
      utils::Status st = m.Get(wp);
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(wp.StatusCode, 0);
      // Neither credentials nor parameters appear in the error.
      if (!c.pass.empty()) { EXPECT_EQ(st.message().find(c.pass + "@"), std::string::npos); }
      EXPECT_NE(st.message().find("validate devicemanager:"), std::string::npos);
    }
  }
}

// Parameters come out sorted by name whatever order they were given in, here "a" before "b".
TEST(DeviceManager, QueryEncoding) {
  DeviceManager m;
  m.IP = "10.0.0.5";
  m.Api = "/api/x";
  m.Param = {{"b", "2"}, {"a", "x y"}};
  EXPECT_EQ(m.query(), "a=x+y&b=2");
  m.Param = {{"appid", "ab"}};
  // With this flag the value is turned into base64 before it is escaped; the parameter name stays
  // as it is.
  m.IsBasicEncode = true;
  EXPECT_EQ(m.query(), "appid=YWI%3D");
  m.Param.clear();
  // With no resolver the address carries no port, so the https default applies.
  SetPortalPortResolver({});
  EXPECT_EQ(m.url(false), "https://10.0.0.5/api/x");
  // Asking for the query adds the "?" even when there are no parameters.
  EXPECT_EQ(m.url(true), "https://10.0.0.5/api/x?");
  SetPortalPortResolver([](const std::string&) { return uint16_t(8443); });
  EXPECT_EQ(m.url(false), "https://10.0.0.5:8443/api/x");
  // The resolver is process-wide, so it is cleared again for the tests that follow.
  SetPortalPortResolver({});
}

// The password is set on the record but written as an empty string. The key itself stays in the
// output, so clients still find the field.
TEST(DeviceJson, PasswordNeverSent) {
  Device d;
  d.Id = 7;
  d.IP = "10.0.0.5";
  d.DeviceName = "HOLO";
  d.Username = "admin";
  d.Password = "c2VjcmV0";
  d.Status = "Online";
  // Compares the full text, so the order of the keys is fixed too. An application record without
  // values is written as an empty object.
  EXPECT_EQ(utils::JsonEncode(d), R"({"id":7,"ip":"10.0.0.5","deviceName":"HOLO","username":"admin",)"
                                  R"("password":"","status":"Online","appInfo":{}})");
  d.Info.AppName = "A";
  d.Info.AppState = kStateInstalled;
  EXPECT_NE(utils::JsonEncode(d).find(R"("appInfo":{"appName":"A","appState":"Installed"})"), std::string::npos);
}

TEST(ApplicationJson, MetaAtUpload) {
  Application a;
  a.AppName = "My<App>";
  a.GzipName = "My<App>_1.0";
  a.PackageName = "My<App>_1.0_x86.appxbundle";
  a.Version = "1.0";
  a.CreateTime = 100;
  // A list that is set but empty is written as [], while one that was never set is written as
  // null, as the second record shows.
  a.Dependence = std::vector<Dependence>{};
  EXPECT_EQ(utils::JsonEncode(a),
            R"({"appId":0,"appName":"My\u003cApp\u003e","gzipName":"My\u003cApp\u003e_1.0",)"
            R"("packageName":"My\u003cApp\u003e_1.0_x86.appxbundle","version":"1.0","createTime":100,)"
            R"("dependence":[],"isLatestVersion":false})");
  Application listed;
  listed.State = kStateNotInstalled;
  EXPECT_NE(utils::JsonEncode(listed).find(R"("dependence":null)"), std::string::npos);
}

TEST(PortalReplies, DecodeWithoutRegardToCase) {
  // The keys are in lower case here, unlike the field names used further down, and still have to
  // be matched.
  auto p = DecodeProcesses(R"({"processes":[{"appname":"A","isrunning":true,"version":{"major":1,"minor":2,"build":3,"revision":4}}]})");
  ASSERT_TRUE(p.ok()) << p.message();
  ASSERT_EQ(p->List.size(), 1u);
  EXPECT_EQ(p->List[0].AppName, "A");
  EXPECT_TRUE(p->List[0].IsRunning);
  EXPECT_EQ(p->List[0].Version.Text(), "1.2.3.4");
  // A text where a boolean belongs is an error and is not read as false.
  EXPECT_FALSE(DecodeProcesses(R"({"Processes":[{"IsRunning":"yes"}]})").ok());
  EXPECT_FALSE(DecodeFileDetail("not json").ok());
  auto app = DecodeApp(R"({"InstalledPackages":[{"Name":"A","PackageFullName":"A_1"}]})");
  ASSERT_TRUE(app.ok());
  // Fields missing from the reply are written with empty or zero values, and the missing user list
  // as null, so the set of keys does not depend on what the portal sent.
  EXPECT_EQ(utils::JsonEncode(app->InstalledPackages[0]),
            R"({"Name":"A","PackageFamilyName":"","PackageFullName":"A_1","PackageOrigin":0,)"
            R"("PackageRelativeId":"","Publisher":"","Version":{"Build":0,"Major":0,"Minor":0,"Revision":0},)"
            R"("RegisteredUsers":null})");
}

// Whole numbers that fit 64 signed bits are read; one above INT64_MAX is refused instead of
// wrapping round to a negative number, and so is a float out of range.
TEST(PortalReplies, IntegersBeyondSixtyFourBitsAreRefused) {
  struct Case {
    const char* body;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {R"({"n":42})", true, 42},
      {R"({"N":-7})", true, -7},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":4.0})", true, 4},
      {R"({"n":4.5})", false, 0},
      {R"({"n":1e30})", false, 0},
      {R"({"n":"1"})", false, 0},
  };
  for (const Case& c : cases) {
    auto j = jsonci::Parse(c.body);
    ASSERT_TRUE(j.ok()) << c.body;
    int64_t got = 0;
    utils::Status st = jsonci::Int(*j, "n", got);
    EXPECT_EQ(st.ok(), c.ok) << c.body;
    if (c.ok) EXPECT_EQ(got, c.want) << c.body;
  }
  // Through a portal reply: the version of a process.
  EXPECT_FALSE(DecodeProcesses(R"({"processes":[{"version":{"major":9223372036854775808}}]})").ok());
}

TEST(DevicePasswords, StoredForms) {
  config::SetMasterCode("fleetword");
  auto a = StorePassword("s3cr=t pw");
  auto b = StorePassword("s3cr=t pw");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->rfind("enc1:", 0), 0u);
  EXPECT_NE(*a, *b) << "a fresh nonce per stored form";
  EXPECT_EQ(a->find("s3cr"), std::string::npos);
  // Changing any one byte of the sealed part (nonce, cipher text or tag) fails the tag.
  std::string tampered = *a;
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  std::string tamperedTag = *a;
  tamperedTag.back() = tamperedTag.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    bool ok;
    std::string plain;
  } cases[] = {
      {*a, true, "s3cr=t pw"},
      {"czNjcj10IHB3", true, "s3cr=t pw"},  // the older form: URL-safe Base64, no padding
      {"cHc", true, "pw"},
      {tampered, false, ""},
      {tamperedTag, false, ""},
      {"enc1:", false, ""},
      {"enc1:AAAA", false, ""},
      {"a", false, ""},  // not Base64 of anything
  };
  for (const auto& c : cases) {
    auto plain = OpenPassword(c.stored);
    EXPECT_EQ(plain.ok(), c.ok) << c.stored;
    if (c.ok && plain.ok()) { EXPECT_EQ(*plain, c.plain) << c.stored; }
    if (!plain.ok()) { EXPECT_EQ(plain.message().find("s3cr"), std::string::npos); }
  }
  // Another master code word: the stored form does not open (and the old form still does).
  config::SetMasterCode("otherword");
  EXPECT_FALSE(OpenPassword(*a).ok());
  EXPECT_EQ(OpenPassword("cHc").value(), "pw");
  config::SetMasterCode("fleetword");
  EXPECT_EQ(OpenPassword(*a).value(), "s3cr=t pw");
}

TEST(DevicePasswords, SizesTheTableHolds) {
  config::SetMasterCode("fleetword");
  EXPECT_EQ(MaxPasswordBytes(), 352u);
  EXPECT_EQ(StoredPasswordLength(352), 512u);
  EXPECT_EQ(StorePassword(std::string(352, 'x'))->size(), 512u);
  EXPECT_EQ(StorePassword(std::string(353, 'x'))->size(), 513u);
  std::string u255;
  for (int i = 0; i < 255; ++i) u255 += "\xc3\xa9";  // 255 characters of two bytes
  struct Case {
    std::string user, password;
    bool ok;
  } cases[] = {
      {"admin", std::string(352, 'p'), true},
      {"admin", std::string(353, 'p'), false},
      {std::string(255, 'u'), "pw", true},
      {std::string(256, 'u'), "pw", false},
      {u255, "pw", true},
      {u255 + "u", "pw", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckCredentialSizes(c.user, c.password).ok(), c.ok) << c.user.size() << " " << c.password.size();
}

TEST(DeviceTasks, EveryExceptionIsTheDevicesFailure) {
  std::vector<std::function<void()>> throwers = {
      [] { throw std::bad_alloc(); },
      [] { throw std::runtime_error("portal reply"); },
      [] { throw 42; },
  };
  std::vector<int> failed(throwers.size(), 0);
  ForEachDevice(throwers.size(), [&](size_t i) {
    GuardedTask("install", "10.0.0." + std::to_string(i), throwers[i], [&, i] { failed[i]++; });
  });
  EXPECT_EQ(failed, (std::vector<int>{1, 1, 1}));
  int ran = 0, none = 0;
  GuardedTask("probe", "10.0.0.9", [&] { ran++; }, [&] { none++; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(none, 0);
}

TEST(PortalNames, ControlCharactersAreNoPlainElement) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"App_1.0.0.0_x86__pub", true}, {"", false},          {".", false},
      {"..", false},                  {"a/b", false},       {"a\\b", false},
      {std::string("a\0b", 3), false}, {"a\nb", false},    {"a\rb", false},
      {"a\tb", false},               {"a\x7f" "b", false}, {"caf\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainPathElement(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace management
