// Live-sync table records against the real test MariaDB.
#include "models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "drivers/testenv.h"

namespace models {
namespace {

using ::testing::HasSubstr;

// gtest runs SetUp once, before the first test of the program, so the tests below can use
// drivers::SQLDB without opening it themselves. A fatal failure here keeps the tests from running
// at all.
class DbEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    // release() gives up the smart pointer's ownership, so the connection outlives this function
    // and stays usable until the process ends.
    drivers::SQLDB = db.value().release();
  }
};
// Registration has to happen before RUN_ALL_TESTS, which the initialiser of a namespace-scope
// constant ensures. gtest takes ownership of the DbEnv object, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DbEnv);

// Gives a value from 1000 to 1000000999, so it is positive and passes the app id rule. The tests
// delete no rows, and random keys keep a run from meeting those of an earlier one.
int64_t RandomId() {
  // Static, so the engine is seeded once and successive calls go on through one sequence.
  static std::mt19937_64 rng(std::random_device{}());
  return static_cast<int64_t>(rng() % 1000000000) + 1000;
}
std::string RandomText() { return std::to_string(RandomId()) + "-" + std::to_string(RandomId()); }

// Checks the fields that NewSyncArchive fills in by itself: the id and the creation time in its
// two forms.
TEST(SyncArchiveTest, NewArchiveIdAndTimes) {
  SyncArchive a = NewSyncArchive("n", "json", "{}", 7, "room", "c", "dev");
  ASSERT_EQ(a.ArchiveId.size(), 36u);
  // A UUID text has 8 digits, a dash, 4 digits and a dash before the version digit, which puts
  // that digit at index 14.
  EXPECT_EQ(a.ArchiveId[14], '1') << "a version-1 UUID: " << a.ArchiveId;
  // The arguments are the same as above, so the id cannot be derived from them alone.
  EXPECT_NE(NewSyncArchive("n", "json", "{}", 7, "room", "c", "dev").ArchiveId, a.ArchiveId);
  std::smatch m;
  // Groups 1 to 6 are the date and time fields, 7 is the whole zone, and 8 to 10 are the sign,
  // hours and minutes of a numeric offset. regex_match must consume the whole text, so fractional
  // seconds would fail.
  std::regex re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d)))");
  ASSERT_TRUE(std::regex_match(a.CreateTime, m, re)) << a.CreateTime;
  // The text and the epoch name the same instant.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, so a local time with an offset is still wrong by that offset
  // until it is taken off below.
  int64_t t = timegm(&tm);
  if (m[7] != "Z") {
    int64_t off = std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60;
    // An offset ahead of UTC is subtracted and one behind is added: 10:00:00+08:00 has off = 28800
    // and becomes 02:00:00 UTC.
    t -= (m[8] == "+" ? off : -off);
  }
  EXPECT_EQ(t, a.CreateTimeEpoc);
  EXPECT_NEAR(static_cast<double>(a.CreateTimeEpoc), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_EQ(a.ArchiveContent, "{}");
  EXPECT_EQ(a.ArchiveContentRaw.text, "{}");
}

// Each case starts from a complete record and breaks at most one field, so a wrong result points
// at a single rule.
TEST(SyncArchiveTest, ValidateRules) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SyncArchive&);
    bool valid;
  };
  // The comment may be empty, the app id must be above 0, and text of nothing but spaces or tabs
  // counts as blank.
  const Case cases[] = {
      {"complete", [](SyncArchive&) {}, true},
      {"empty comment", [](SyncArchive& a) { a.Comment = ""; }, true},
      {"app id 0", [](SyncArchive& a) { a.AppId = 0; }, false},
      {"negative app id", [](SyncArchive& a) { a.AppId = -3; }, false},
      {"blank device", [](SyncArchive& a) { a.DeviceId = "  "; }, false},
      {"empty content", [](SyncArchive& a) { a.ArchiveContent.clear(); }, false},
      {"blank name", [](SyncArchive& a) { a.ArchiveName = " "; }, false},
      {"blank type", [](SyncArchive& a) { a.ArchiveType = ""; }, false},
      {"blank room", [](SyncArchive& a) { a.RoomId = "\t"; }, false},
      {"no epoch", [](SyncArchive& a) { a.CreateTimeEpoc = 0; }, false},
      {"blank time", [](SyncArchive& a) { a.CreateTime = ""; }, false},
      {"blank id", [](SyncArchive& a) { a.ArchiveId = ""; }, false},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so a change made by one case does not reach the next.
    SyncArchive a = NewSyncArchive("name", "json", "{\"a\":1}", 5, "room", "comment", "dev");
    c.change(a);
    EXPECT_EQ(a.Validate(), c.valid) << c.what;
  }
}

// Follows one record through Save, Exists, Get and UploadBody, then covers content that cannot be
// encoded and an id that has no row.
TEST(SyncArchiveTest, SaveGetAndUploadBody) {
  // The characters <, > and & stand in a key as well as in values, since the upload body must
  // escape both while the database keeps them as they are.
  const std::string content = R"({"scene":{"obj<1>":{"pr":[1,2.5,-3],"meta":"a&b"}},"v":"<&>"})";
  SyncArchive a = NewSyncArchive("title <&>", "json", content, RandomId(), "room-" + RandomText(),
                                 "", "HOLO_dyx");
  ASSERT_TRUE(a.Save().ok());
  auto exists = a.Exists();
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);

  SyncArchive got;
  // The id is the one field Get needs; the rest of the record comes from the row.
  got.ArchiveId = a.ArchiveId;
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.ArchiveName, "title <&>");
  EXPECT_EQ(got.ArchiveContent, content);
  // The raw copy has to be filled on loading too, not just by NewSyncArchive.
  EXPECT_EQ(got.ArchiveContentRaw.text, content);
  EXPECT_EQ(got.AppId, a.AppId);
  EXPECT_EQ(got.CreateTime, a.CreateTime);
  EXPECT_EQ(got.CreateTimeEpoc, a.CreateTimeEpoc);
  EXPECT_EQ(got.DeviceId, "HOLO_dyx");

  auto body = got.UploadBody();
  ASSERT_TRUE(body.ok()) << body.message();
  const std::string want =
      "{\"archiveId\":\"" + a.ArchiveId +
      "\",\"archiveName\":\"title \\u003c\\u0026\\u003e\",\"archiveType\":\"json\","
      "\"archiveContent\":{\"scene\":{\"obj\\u003c1\\u003e\":{\"pr\":[1,2.5,-3],\"meta\":\"a\\u0026b\"}},"
      "\"v\":\"\\u003c\\u0026\\u003e\"},\"appId\":" +
      std::to_string(a.AppId) + ",\"roomId\":\"" + a.RoomId + "\",\"createTime\":\"" + a.CreateTime +
      "\",\"createTimeEpoc\":" + std::to_string(a.CreateTimeEpoc) + ",\"deviceId\":\"HOLO_dyx\"}";
  EXPECT_EQ(*body, want);

  // Content that is not JSON cannot be embedded: the encoding fails.
  SyncArchive bad = NewSyncArchive("n", "json", "not json", 1, "r", "", "d");
  EXPECT_FALSE(bad.UploadBody().ok());
  EXPECT_FALSE(bad.Upload().ok());

  SyncArchive missing;
  missing.ArchiveId = "no-such-" + RandomText();
  // Get reports a missing row as an error of its own kind, while Exists turns the same situation
  // into a successful false.
  EXPECT_TRUE(drivers::IsNoRows(missing.Get()));
  auto no = missing.Exists();
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
}

// App id 0 breaks a validation rule, so Save must answer with its own message and leave no row
// behind.
TEST(SyncArchiveTest, InvalidIsNotSaved) {
  SyncArchive a = NewSyncArchive("n", "json", "{}", 0, "r", "", "d");
  EXPECT_EQ(a.Save().message(), "invalid sync archive.");
  EXPECT_FALSE(*a.Exists());
}

// Takes an anchor through a refused save, a first save, a duplicate and an update; app id and room
// name together identify the row.
TEST(SyncAnchorTest, SaveExistsUpdateFind) {
  SyncAnchor an;
  an.AppId = RandomId();
  // The quotes in the room name would break a statement that pasted the name into its text.
  an.RoomName = "room '" + RandomText() + "'";
  an.FileName = "anchor.bin";
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end: 4 control bytes and 6 letters make 10.
  an.File = std::string("\0\1\2\3anchor", 10);
  an.FileSize = 10;
  an.CreateTime = "";
  EXPECT_EQ(an.Save().message(), "invalid sync anchor.");
  auto e = an.Exists();
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e) << "no row, no error";

  an.CreateTime = NowRFC3339();
  ASSERT_TRUE(an.Save().ok());
  EXPECT_TRUE(*an.Exists());
  auto name = an.FindFileName();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "anchor.bin");
  // A second row for the same app and room is refused.
  EXPECT_TRUE(drivers::IsDuplicateEntry(an.Save()));

  // The copy keeps AppId and RoomName, so Update finds the row saved above.
  SyncAnchor upd = an;
  upd.FileName = "second.bin";
  // 3u << 20 is 3145728 bytes, far more than the 65535 a MariaDB BLOB column holds, so the file
  // column has to be of a larger type.
  upd.File = std::string(3u << 20, 'z');
  upd.FileSize = static_cast<int64_t>(upd.File.size());
  // A valid but different time, so that the check after reloading can tell whether Update wrote
  // it.
  upd.CreateTime = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(upd.Update().ok());
  SyncAnchor back;
  back.AppId = an.AppId;
  back.RoomName = an.RoomName;
  ASSERT_TRUE(back.QueryByAppAndRoom().ok());
  EXPECT_EQ(back.FileName, "second.bin");
  EXPECT_EQ(back.File, upd.File);
  EXPECT_EQ(back.FileSize, static_cast<int64_t>(3u << 20));
  EXPECT_EQ(back.CreateTime, an.CreateTime) << "CreateTime keeps its stored value";

  SyncAnchor none;
  none.AppId = RandomId();
  none.RoomName = "none";
  EXPECT_TRUE(drivers::IsNoRows(none.FindFileName().status()));
  EXPECT_TRUE(drivers::IsNoRows(none.QueryByAppAndRoom()));
  none.FileName = "x";
  none.CreateTime = "";
  // The empty CreateTime is refused by validation, so the message is that of Save and not a
  // missing-row error.
  EXPECT_EQ(none.Update().message(), "invalid sync anchor.");
}

// Saves an app and two rooms under it, then checks the list types that load them and their JSON
// forms.
TEST(AppAndRoomTest, SaveExistsListContains) {
  AppMeta app;
  app.AppName = "app " + RandomText();
  EXPECT_EQ(app.Save().message(), "invalid app meta.");
  app.CreateTime = NowRFC3339();
  ASSERT_TRUE(app.Save().ok());
  ASSERT_GT(app.AppId, 0) << "the key made by the database is written back";
  EXPECT_TRUE(*app.Exists());
  AppMeta other;
  // Lies a million above the key just handed out, so no row is expected there.
  other.AppId = app.AppId + 1000000;
  EXPECT_FALSE(*other.Exists());

  AppMetas all;
  ASSERT_TRUE(all.Get().ok());
  EXPECT_TRUE(all.Contains(app.AppId));
  EXPECT_FALSE(all.Contains(-1));
  EXPECT_EQ(all.ToMap().count(app.AppId), 1u);
  // The table may hold rows of other runs, so the test looks for this app's object inside the list
  // and does not compare the whole text.
  EXPECT_THAT(utils::JsonEncode(all), HasSubstr("{\"appId\":" + std::to_string(app.AppId) + ",\"appName\":\""));
  // A zero appId and an empty appName are left out, but createTime is written even when empty.
  EXPECT_EQ(utils::JsonEncode(AppMeta{}), "{\"createTime\":\"\"}");
  EXPECT_EQ(utils::JsonEncode(AppMetas{}), "[]");

  SyncAppRoom room;
  room.RoomId = "r-" + RandomText();
  room.RoomName = "Room";
  EXPECT_EQ(room.Save().message(), "invalid sync app room.");
  room.AppId = app.AppId;
  ASSERT_TRUE(room.Save().ok());
  EXPECT_TRUE(*room.Exists());
  SyncAppRoom room2{"r-" + RandomText(), app.AppId, "Room 2"};
  ASSERT_TRUE(room2.Save().ok());
  SyncAppRooms rooms;
  ASSERT_TRUE(rooms.GetByApp(std::to_string(app.AppId)).ok());
  // The app id was created in this test, so exactly the two rooms saved above can belong to it.
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_TRUE(rooms.Contains(room.RoomId));
  EXPECT_TRUE(rooms.Contains(room2.RoomId));
  EXPECT_EQ(rooms.ToMap(), (std::set<std::string>{room.RoomId, room2.RoomId}));
  SyncAppRooms none;
  // If this text were pasted into the statement, its or clause would hold for each row and the
  // list would not be empty.
  ASSERT_TRUE(none.GetByApp("abc' or '1'='1").ok());
  EXPECT_TRUE(none.empty()) << "the app id is bound as a value";
  SyncAppRooms every;
  ASSERT_TRUE(every.Get().ok());
  EXPECT_TRUE(every.Contains(room2.RoomId));
  EXPECT_EQ(utils::JsonEncode(SyncAppRoom{"", 3, "n"}), "{\"appId\":3,\"roomName\":\"n\"}");
}

// Unlike the other records, a version name without a row is no error: Get succeeds with number 0.
TEST(VersionTest, LatestByUpdateTime) {
  const std::string name = "v" + std::to_string(RandomId());
  Version v;
  EXPECT_EQ(v.Get().message(), "Version.Name can not be empty.");
  v.Name = name;
  ASSERT_TRUE(v.Get().ok());
  EXPECT_EQ(v.VersionNum, 0) << "no row gives 0";
  EXPECT_FALSE(*v.Exists());
  // The fields are id, name, number and update time. The newest row, number 9 at time 300, is
  // inserted second, so picking the first or the last inserted row would give 3 or 5 instead.
  Version a{"id-" + RandomText(), name, 3, 100}, b{"id-" + RandomText(), name, 9, 300},
      c{"id-" + RandomText(), name, 5, 200};
  for (Version* x : {&a, &b, &c}) ASSERT_TRUE(x->Insert().ok());
  EXPECT_TRUE(*v.Exists());
  ASSERT_TRUE(v.Get().ok());
  EXPECT_EQ(v.VersionNum, 9);
  Version unchecked{"", "", 0, 0};
  EXPECT_FALSE(unchecked.Validate());
  EXPECT_TRUE(a.Validate());
  EXPECT_EQ(utils::JsonEncode(Version{"i", "n", 1, 2}), R"({"id":"i","name":"n","versionNum":1,"updateTime":2})");
}

}  // namespace
}  // namespace models
