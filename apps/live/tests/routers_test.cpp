// The HTTP routes of "/sync" over loopback HTTP, against the real test MariaDB and the fake
// cloud.
#include "apps/live/routers.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/live/tests/httptest.h"
#include "apps/live/tests/testlog.h"
#include "config/config.h"
#include "models/models.h"
#include "testsupport/fake_cloud.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"

namespace live {
namespace {

using livetest::Code;
using livetest::Get;
using livetest::ParseEnvelope;
using livetest::PostForm;
using livetest::Reply;
using nlohmann::json;
using ::testing::HasSubstr;

// Fixture that runs the routes in-process: requests go over loopback to server_, whose handlers
// work on mgr_, while the tests inspect the same mgr_, the database and the fake cloud directly.
// Unique app and room texts per test keep runs from seeing one another's rows in the shared
// database.
class RoutesTest : public ::testing::Test {
 protected:
  // Order matters here: the database pointer and cloud address are set before the server starts,
  // so no request can arrive while they still hold an earlier test's values. The ASSERTs end SetUp
  // early, and gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    db_ = livetest::TestDb();
    ASSERT_NE(db_, nullptr);
    drivers::SQLDB = db_;
    auto s = std::make_shared<SyncSettings>();
    // A zero fixedNow_ means the real clock; a nonzero value is handed to the manager as the
    // current time in nanoseconds. The lambda captures this, so the manager must not outlive the
    // fixture.
    s->nowNanos = [this] {
      int64_t fixed = fixedNow_.load();
      return fixed ? fixed
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    };
    mgr_ = std::make_unique<SyncManager>(s);
    // The fake cloud has to be up before BaseURL() is read, since that address goes into the
    // configuration below.
    ASSERT_TRUE(cloud_.Start().ok());
    token_ = livetest::Unique("tok-");
    config::CONFIGS.ZorvCloud.MetaServer = cloud_.BaseURL();
    config::CONFIGS.ZorvCloud.XToken = token_;

    router_.Use(web::Recovery());
    router_.Use(web::HeaderMiddleware());
    web::SocketOptions opts;
    opts.skipLogging = true;
    // The routes get a raw pointer to the manager, so mgr_ must stay alive for as long as the
    // server can run a handler.
    MountSyncRoutes(router_.Group("/sync"), opts, mgr_.get());
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system pick a free port, so parallel runs don't collide; the chosen number
    // is only known after Start.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    port_ = server_->Port();
    app_ = std::to_string(livetest::UniqueApp());
    room_ = livetest::Unique("room-");
  }
  // The server stops first, so no handler is still using the cloud or the database while they are
  // reset. Only sync_archives is cleared; a test that writes to other tables removes those rows
  // itself.
  void TearDown() override {
    server_->Stop();
    cloud_.Stop();
    drivers::SQLDB = db_;
    db_->Exec("delete from sync_archives where appId = ?", std::stoll(app_));
  }

  Reply Init(const std::string& scene, const std::string& app, const std::string& room) {
    return PostForm(port_, "/sync/init", {{"app", app}, {"room", room}, {"scene", scene}});
  }
  Reply Init(const std::string& scene) { return Init(scene, app_, room_); }
  // Reads the stored rows straight from the database, bypassing the routes. The query has no ORDER
  // BY, so callers must not rely on row order. EXPECT is used because gtest's ASSERT macros only
  // work in functions returning void.
  std::vector<models::SyncArchive> Archives() {
    std::vector<models::SyncArchive> rows;
    EXPECT_TRUE(db_->Select(rows, "select * from sync_archives where appId = ? and roomId = ?",
                            std::stoll(app_), room_)
                    .ok());
    return rows;
  }

  drivers::SqlDb* db_ = nullptr;
  // Atomic because the test thread writes it while handlers may read it through nowNanos on
  // another thread.
  std::atomic<int64_t> fixedNow_{0};
  // Declared before router_ and server_: members are destroyed in reverse order, so the server
  // goes before the manager that its routes point to.
  std::unique_ptr<SyncManager> mgr_;
  testsupport::FakeCloud cloud_;
  std::string token_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
  std::string app_, room_;
};

TEST_F(RoutesTest, RouteTableInOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/sync/register/:app/:room/:client"},
      {"GET", "/sync/time"},
      {"GET", "/sync/query"},
      {"GET", "/sync/scene"},
      {"GET", "/sync/roomInitTime"},
      {"POST", "/sync/init"},
      {"POST", "/sync/save"},
      {"GET", "/sync/anchor/query/:app/:room"},
      {"POST", "/sync/anchor/upload"},
      {"GET", "/sync/anchor/download/:app/:room"},
      {"GET", "/sync/query/room"},
      {"GET", "/sync/query/app"},
      {"GET", "/sync/upload/archive"},
  };
  // Comparing the whole list, not a set, makes a reordered, missing or extra route fail the test.
  // A new route must be added to the table above at its place in the mounting order.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : router_.Routes()) got.emplace_back(r.method, r.pattern);
  EXPECT_EQ(got, want);
}

TEST_F(RoutesTest, QueryCreatesRoomAndTellsIfEmpty) {
  for (const auto& q : std::vector<livetest::Headers>{{{"app", app_}}, {{"room", room_}}, {{"app", " "}, {"room", room_}}}) {
    EXPECT_EQ(Code(Get(port_, "/sync/query", q)), 10400);
  }
  // FindRoom only looks up and yields null for an unknown room, so it can show that the refused
  // queries created nothing. GetRoom, which other tests dereference unchecked, would not serve
  // here.
  EXPECT_EQ(mgr_->FindRoom(RoomKey(app_, room_)), nullptr);
  auto e = ParseEnvelope(Get(port_, "/sync/query", {{"app", app_}, {"room", room_}}));
  EXPECT_EQ(e.code, 10200);
  EXPECT_EQ(e.msg, "成功");
  EXPECT_EQ(e.data, json::parse(R"({"is_empty":true})"));
  EXPECT_NE(mgr_->FindRoom(RoomKey(app_, room_)), nullptr);
  // A scene without objects still counts as initialised: is_empty turns false after "{}", so it
  // tells whether init took place, not whether the room holds objects.
  ASSERT_EQ(Code(Init("{}")), 10200);
  EXPECT_EQ(ParseEnvelope(Get(port_, "/sync/query", {{"app", app_}, {"room", room_}})).data,
            json::parse(R"({"is_empty":false})"));
  // The key uses the texts as sent: " 07" is another room than "7".
  EXPECT_EQ(ParseEnvelope(Get(port_, "/sync/query", {{"app", " " + app_}, {"room", room_}})).data,
            json::parse(R"({"is_empty":true})"));
}

TEST_F(RoutesTest, SceneGolden) {
  livetest::ExpectBare(Get(port_, "/sync/scene", {{"app", app_}}), 400);
  livetest::ExpectBare(Get(port_, "/sync/scene", {{"room", room_}}), 400);
  livetest::ExpectBare(Get(port_, "/sync/scene", {{"app", "\t"}, {"room", room_}}), 400);

  // Before init the answer carries is_full alone, without version or msg_entry. The raw body is
  // compared so that the four-space indent and the key order are pinned too, which a parsed
  // comparison would miss.
  Reply empty = Get(port_, "/sync/scene", {{"app", app_}, {"room", room_}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty.body(), "{\n    \"code\": 10200,\n    \"msg\": \"成功\",\n    \"data\": {\n        \"is_full\": true\n    }\n}");

  // The clock is fixed at 1714555800 seconds plus 123 nanoseconds. The version expected below is
  // 1714555800, so the sub-second part is dropped.
  fixedNow_ = 1714555800LL * 1000000000LL + 123;
  ASSERT_EQ(Code(Init(R"({"b<&>":{"show_id":"b<&>","owner_id":"dev1","enabled":true,)"
                      R"("pr":[1.5,0.1,1e-7,-2],"pr_init":[0],"obj_type":"cube","meta":{"id":"m"},)"
                      R"("lock_info":{"lock_holder":"x","lock_timestamp":5}},"a":{"show_id":"a"}})")),
            10200);
  Reply full = Get(port_, "/sync/scene", {{"app", app_}, {"room", room_}});
  // The objects come out sorted by key, "a" before "b<&>", although they were sent the other way
  // round. Owner, meta and lock info are left out, as are fields "a" never set. The characters <&>
  // stay unescaped, and 0.1 prints in its short form rather than as a float widened to double.
  EXPECT_EQ(full.body(), R"({
    "code": 10200,
    "msg": "成功",
    "data": {
        "is_full": true,
        "version": 1714555800,
        "msg_entry": [
            {
                "show_id": "a"
            },
            {
                "show_id": "b<&>",
                "enabled": true,
                "pr": [
                    1.5,
                    0.1,
                    1e-7,
                    -2
                ],
                "pr_init": [
                    0
                ],
                "obj_type": "cube"
            }
        ]
    }
})");
}

TEST_F(RoutesTest, RoomInitTimeIsANumber) {
  EXPECT_EQ(Code(Get(port_, "/sync/roomInitTime", {{"app", app_}})), 10400);
  auto e = ParseEnvelope(Get(port_, "/sync/roomInitTime", {{"app", app_}, {"room", room_}}));
  EXPECT_EQ(e.code, 10200);
  ASSERT_TRUE(e.data.is_number_integer()) << e.data.dump();
  // Nothing else in this test touches the room, so finding it here shows that the roomInitTime
  // request created it.
  auto room = mgr_->FindRoom(RoomKey(app_, room_));
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(e.data.get<int64_t>(), room->InitTime());
}

TEST_F(RoutesTest, InitAnswers) {
  struct Case {
    std::string what;
    livetest::Headers form;
    int code;
  };
  // The limits sit just past the edge where it matters: 1e39 exceeds the float32 maximum of about
  // 3.4e38, and 2147483648 is one more than the int32 maximum. The NUL case passes the length 7
  // (two braces, the NUL, four letters) because a std::string built from a plain literal would
  // stop at the NUL and send a valid "{}".
  const std::vector<Case> refused = {
      {"no app", {{"room", room_}, {"scene", "{}"}}, 10400},
      {"blank room", {{"app", app_}, {"room", "  "}, {"scene", "{}"}}, 10400},
      {"empty scene", {{"app", app_}, {"room", room_}, {"scene", ""}}, 10400},
      {"blank scene", {{"app", app_}, {"room", room_}, {"scene", "  "}}, 10400},
      {"not JSON", {{"app", app_}, {"room", room_}, {"scene", "{oops"}}, 10400},
      {"null scene", {{"app", app_}, {"room", room_}, {"scene", "null"}}, 10400},
      {"null object", {{"app", app_}, {"room", room_}, {"scene", R"({"a":null})"}}, 10400},
      {"list", {{"app", app_}, {"room", room_}, {"scene", "[]"}}, 10400},
      {"pr as text", {{"app", app_}, {"room", room_}, {"scene", R"({"a":{"pr":"1"}})"}}, 10400},
      {"pr beyond float32", {{"app", app_}, {"room", room_}, {"scene", R"({"a":{"pr":[1e39]}})"}}, 10400},
      {"enabled as number", {{"app", app_}, {"room", room_}, {"scene", R"({"a":{"enabled":1}})"}}, 10400},
      {"file_size beyond int32", {{"app", app_}, {"room", room_}, {"scene", R"({"a":{"meta":{"file_size":2147483648}}})"}}, 10400},
      {"lock_timestamp as float", {{"app", app_}, {"room", room_}, {"scene", R"({"a":{"lock_info":{"lock_timestamp":1.5}}})"}}, 10400},
      {"NUL after the scene", {{"app", app_}, {"room", room_}, {"scene", std::string("{}\0junk", 7)}}, 10400},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Code(PostForm(port_, "/sync/init", c.form)), c.code) << c.what;
  }
  // This is the same room object the handlers use, so the init further down becomes visible
  // through this pointer.
  auto room = mgr_->GetRoom(RoomKey(app_, room_));
  EXPECT_TRUE(room->IsEmpty());

  // Keys match without regard to case; null leaves a field at zero; unknown keys are ignored.
  ASSERT_EQ(Code(Init(R"({"a":{"SHOW_ID":"a","Enabled":true,"pr":[1,null],"pr_init":null,"x":[1]}})")), 10200);
  EXPECT_FALSE(room->IsEmpty());
  auto objs = room->GetScene().ObjectsCopy();
  // Size is checked first because objs["a"] would insert a default entry if the key were absent.
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs["a"].ShowId, "a");
  EXPECT_TRUE(objs["a"].Enabled);
  // A null inside the list becomes 0 and keeps its place, giving {1, 0}, whereas a null for the
  // whole list leaves it null rather than empty.
  EXPECT_EQ(objs["a"].Pr.Items(), (std::vector<float>{1, 0}));
  EXPECT_TRUE(objs["a"].PrInit.IsNull());
  // The room is already initialised here, yet a malformed scene still answers 10400: the scene is
  // parsed before the room's state is judged. Only a valid second scene gets 80201, and it leaves
  // the first one in place.
  EXPECT_EQ(Code(Init("{oops")), 10400);
  EXPECT_EQ(Code(Init(R"({"b":{}})")), 80201);
  EXPECT_EQ(room->GetScene().ObjectsCopy().size(), 1u);
}

// The body names room_ first and the other room second, and the query string names the other room
// as well. The first body value wins, while app, present only in the query, is still picked up.
TEST_F(RoutesTest, InitTakesBodyBeforeQuery) {
  const std::string other = room_ + "-q";
  Reply r = livetest::Do(port_, "POST", "/sync/init?room=" + other + "&app=" + app_,
                         {{"Content-Type", "application/x-www-form-urlencoded"}},
                         livetest::Form({{"room", room_}, {"room", other}, {"scene", "{}"}}));
  EXPECT_EQ(Code(r), 10200);
  EXPECT_FALSE(mgr_->GetRoom(RoomKey(app_, room_))->IsEmpty());
  // GetRoom hands back a room even when no request created one, so the check is on IsEmpty rather
  // than on null.
  EXPECT_TRUE(mgr_->GetRoom(RoomKey(app_, other))->IsEmpty());
}

TEST_F(RoutesTest, SaveAnswers) {
  const livetest::Headers base = {{"room", room_}, {"client", "dev1"}};
  auto save = [&](livetest::Headers form) { return Code(PostForm(port_, "/sync/save", form)); };
  // Save needs app as a whole int32 number: trailing letters, 2147483648 and a leading blank are
  // all refused. The query route, by contrast, takes app as plain text.
  EXPECT_EQ(save({{"app", "12ab"}, {"room", room_}, {"client", "d"}}), 10400);
  EXPECT_EQ(save({{"app", "2147483648"}, {"room", room_}, {"client", "d"}}), 10400);
  EXPECT_EQ(save({{"app", " 7"}, {"room", room_}, {"client", "d"}}), 10400);
  EXPECT_EQ(save({{"app", app_}, {"room", " "}, {"client", "d"}}), 10400);
  EXPECT_EQ(save({{"app", app_}, {"room", room_}, {"client", "d"}}), 80202);  // not initialised
  ASSERT_EQ(Code(Init(R"({"a":{"show_id":"a","pr":[1]}})")), 10200);
  // Validation failures of the record: 10500, nothing stored.
  EXPECT_EQ(save({{"app", app_}, {"room", room_}}), 10500);
  EXPECT_EQ(save({{"app", app_}, {"room", room_}, {"client", "  "}}), 10500);
  EXPECT_TRUE(Archives().empty());
  EXPECT_EQ(save({{"app", app_}, {"room", room_}, {"client", "dev1"}, {"title", " my title "},
                  {"comment", "c<&>"}}),
            10200);
  // The title is stored with its outer blanks; blanks are not trimmed from a title that has other
  // text.
  auto rows = Archives();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ArchiveName, " my title ");
  EXPECT_EQ(rows[0].ArchiveType, "json");
  EXPECT_EQ(rows[0].Comment, "c<&>");
  EXPECT_EQ(rows[0].DeviceId, "dev1");
  // The stored content is a list of objects without their map keys, and unset fields are written
  // out with zero or null values, unlike in the scene route's answer. Parsing both sides leaves
  // key order and spacing out of the comparison.
  EXPECT_EQ(json::parse(rows[0].ArchiveContent), json::parse(R"([{"show_id":"a","owner_id":"",)"
                                                             R"("enabled":false,"pr":[1],"pr_init":null,)"
                                                             R"("obj_type":"","lock_info":null}])"));
  // App 0 or below passes the parse and fails the record's validation.
  for (const char* app : {"0", "-5"}) {
    // Rooms are keyed by the app text too, so "0" and "-5" each need their own init; without it
    // save would answer 80202 and never reach the record's validation.
    ASSERT_EQ(Code(Init("{}", app, room_)), 10200);
    EXPECT_EQ(save({{"app", app}, {"room", room_}, {"client", "d"}}), 10500) << app;
  }
}

TEST_F(RoutesTest, SaveWithoutTitleNamesArchiveByLocalTime) {
  const char* oldTz = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string saved = oldTz ? oldTz : "";
  struct Zone {
    const char* tz;
    const char* suffix;
  };
  ASSERT_EQ(Code(Init("{}")), 10200);
  // POSIX TZ offsets count westwards, so the signs are reversed: XYZ-8 lies eight hours east and
  // gives +08:00, ABC+3:30 gives -03:30. A zero offset is written as Z.
  for (const Zone& z : {Zone{"XYZ-8", R"(\+08:00)"}, Zone{"UTC0", "Z"}, Zone{"ABC+3:30", "-03:30"}}) {
    // The server runs in this process, so changing TZ here also changes the local time its save
    // handler sees; tzset makes the C library take up the new value.
    setenv("TZ", z.tz, 1);
    tzset();
    ASSERT_EQ(Code(PostForm(port_, "/sync/save", {{"app", app_}, {"room", room_}, {"client", "d"}, {"title", " "}})),
              10200);
  }
  // If TZ was not set before, it is removed rather than set to an empty string, which the C
  // library treats differently from an absent variable.
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  auto rows = Archives();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(r.ArchiveName);
    // The default name is built from the row's own creation time, so the two texts must agree
    // exactly.
    EXPECT_EQ(r.ArchiveName, "archive__" + r.CreateTime);
  }
  // These are regex fragments, hence the escaped plus. regex_match needs the whole name to fit, so
  // each suffix must match exactly one of the three rows, whatever order they were returned in.
  for (const char* suffix : {R"(\+08:00)", "Z", "-03:30"}) {
    const std::regex re(std::string(R"(archive__\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)") + suffix);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return std::regex_match(n, re); }), 1)
        << suffix << " in " << ::testing::PrintToString(names);
  }
}

TEST_F(RoutesTest, ListRoomsAndApps) {
  // The list routes refuse a missing or blank app with a plain HTTP 400, not with the 10400
  // envelope used by query and init.
  livetest::ExpectBare(Get(port_, "/sync/query/room"), 400);
  livetest::ExpectBare(Get(port_, "/sync/query/room", {{"app", " "}}), 400);
  Reply none = Get(port_, "/sync/query/room", {{"app", app_}});
  EXPECT_EQ(ParseEnvelope(none).data, json::array());
  EXPECT_THAT(none.body(), HasSubstr("\"data\": []"));

  const int64_t app = std::stoll(app_);
  std::vector<std::string> ids = {livetest::Unique("rid-"), livetest::Unique("rid-")};
  for (const auto& id : ids) {
    models::SyncAppRoom r{id, app, "name of " + id};
    ASSERT_TRUE(r.Save().ok());
  }
  models::AppMeta meta;
  meta.AppName = livetest::Unique("app-");
  meta.CreateTime = "2024-05-01T09:30:00+08:00";
  // AppId is not set by the test; Save fills it in, and the checks and the cleanup below depend on
  // it.
  ASSERT_TRUE(meta.Save().ok());

  auto rooms = ParseEnvelope(Get(port_, "/sync/query/room", {{"app", app_}}));
  EXPECT_EQ(rooms.code, 10200);
  ASSERT_TRUE(rooms.data.is_array());
  // Collected into a set because the order of the rooms is not part of what is tested.
  std::set<std::string> got;
  for (const auto& r : rooms.data) {
    EXPECT_EQ(r.at("appId"), app);
    EXPECT_EQ(r.at("roomName"), "name of " + r.at("roomId").get<std::string>());
    got.insert(r.at("roomId").get<std::string>());
  }
  EXPECT_EQ(got, std::set<std::string>(ids.begin(), ids.end()));

  auto apps = ParseEnvelope(Get(port_, "/sync/query/app"));
  EXPECT_EQ(apps.code, 10200);
  // The app list is not limited to this test's data, so the entry is searched for by its unique
  // name instead of comparing the whole list.
  bool found = false;
  for (const auto& a : apps.data)
    if (a.value("appName", "") == meta.AppName) {
      found = true;
      EXPECT_EQ(a.at("appId"), meta.AppId);
      EXPECT_EQ(a.at("createTime"), meta.CreateTime);
    }
  EXPECT_TRUE(found) << apps.data.dump();

  {
    auto dead = livetest::DeadDb();
    // Declared after dead, so it is destroyed first and the unusable database is no longer in use
    // when it goes away.
    livetest::UseDb use(dead.get());
    livetest::ExpectBare(Get(port_, "/sync/query/room", {{"app", app_}}), 500);
    livetest::ExpectBare(Get(port_, "/sync/query/app"), 500);
  }
  // TearDown does not cover these two tables, so their rows are deleted here.
  for (const auto& id : ids) db_->Exec("delete from sync_app_room where roomId = ?", id);
  db_->Exec("delete from biz_apps where appId = ?", meta.AppId);
}

TEST_F(RoutesTest, UploadArchiveSendsEmbeddedContentWithToken) {
  EXPECT_EQ(Code(Get(port_, "/sync/upload/archive")), 10400);
  EXPECT_EQ(Code(Get(port_, "/sync/upload/archive", {{"archiveId", livetest::Unique("none-")}})), 10600);
  // Both refusals above happen before the cloud is contacted: a missing id answers 10400, an
  // unknown one 10600, and neither produces a request.
  EXPECT_EQ(cloud_.Count("/live/upload/archive"), 0u);

  ASSERT_EQ(Code(Init(R"({"a<b":{"show_id":"a<b","pr":[0.5]}})")), 10200);
  ASSERT_EQ(Code(PostForm(port_, "/sync/save", {{"app", app_}, {"room", room_}, {"client", "dev1"}, {"title", "t"}})),
            10200);
  auto rows = Archives();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].ArchiveId;

  // No answer scripted: the fake cloud says 404, a failure.
  EXPECT_EQ(Code(Get(port_, "/sync/upload/archive", {{"archiveId", id}})), 10600);
  cloud_.Script("POST", "/live/upload/archive", {500, testsupport::Envelope(10500, "no")});
  EXPECT_EQ(Code(Get(port_, "/sync/upload/archive", {{"archiveId", id}})), 10600);
  cloud_.Script("POST", "/live/upload/archive", {200, testsupport::Envelope(10200, "ok")});
  // Drops the earlier failed uploads from the record, so the single request examined below is the
  // successful one. The scripted answer stays in force.
  cloud_.ClearRequests();
  EXPECT_EQ(Code(Get(port_, "/sync/upload/archive", {{"archiveId", id}})), 10200);

  auto reqs = cloud_.Requests("/live/upload/archive");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("xtoken"), token_);
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_THAT(reqs[0].body, HasSubstr("a\\u003cb"));
  auto sent = json::parse(reqs[0].body);
  EXPECT_EQ(sent.at("archiveId"), id);
  EXPECT_EQ(sent.at("archiveName"), "t");
  EXPECT_EQ(sent.at("archiveType"), "json");
  EXPECT_EQ(sent.at("appId"), std::stoll(app_));
  EXPECT_EQ(sent.at("roomId"), room_);
  EXPECT_EQ(sent.at("deviceId"), "dev1");
  // The row holds the content as JSON text, but the upload must embed it as a real array, not as a
  // quoted string.
  ASSERT_TRUE(sent.at("archiveContent").is_array()) << reqs[0].body;
  EXPECT_EQ(sent.at("archiveContent"), json::parse(rows[0].ArchiveContent));
}

}  // namespace
}  // namespace live
