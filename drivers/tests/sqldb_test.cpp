// The table mapper against the real test MariaDB (and a private one for restarts).
#include "drivers/sqldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "drivers/testenv.h"
#include "drivers/tests/private_servers.h"

namespace drivers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A table with every kind of column the records use, made by the test itself.
struct Thing {
  // The mapper builds its statements from this name and DbColumns, so the columns named there have
  // to match the create table statement in SetUp.
  static constexpr std::string_view kTableName = "zt_mapper";
  int64_t Id = 0;
  std::string Tag;
  std::string Name;
  int32_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  float Progress = 0;
  std::string Secret;
  std::string Data;
  utils::Bytes Raw;
  std::optional<int64_t> Maybe;
  uint64_t Big = 0;
  // Left out of DbColumns, so the mapper has no way to reach it. The first test checks that a
  // select leaves the default in place.
  std::string NotStored = "kept";
  template <class C>
  void DbColumns(C& c) {
    // The insert statement leaves this column out, so the first bound value is the tag, and the
    // generated number is written into Id afterwards. Update and Delete then find the row by it.
    c("id", Id, kAutoIncrement);
    c("tag", Tag);
    c("name", Name);
    c("count", Count);
    c("flag", Flag);
    c("ratio", Ratio);
    c("progress", Progress);
    // The flag affects only how the value appears in the trace, as <secret>. The column itself
    // stores and returns the real text.
    c("secret", Secret, kSecret);
    // Data is a std::string just like Name, so the flag is what makes the trace print its length
    // instead of its content. Raw gets the same treatment through its type, without a flag.
    c("data", Data, kBlob);
    c("raw", Raw);
    // An empty optional is written as NULL and NULL is read back as an empty optional, which keeps
    // "no value" apart from 0.
    c("maybe", Maybe);
    c("big", Big);
  }
};

// Keyed by a text the program gives.
struct Kv {
  // Kv, Log and TwoKeys share this one table on purpose: the registry check in ExecAndErrors needs
  // two record types that claim the same name.
  static constexpr std::string_view kTableName = "zt_kv";
  std::string K;
  std::string V;
  template <class C>
  void DbColumns(C& c) {
    // Unlike an auto-increment key, this one is sent with the insert, so the caller must fill K
    // first, and a repeated value fails as a duplicate.
    c("k", K, kKey);
    c("v", V);
  }
};

// Without a key: insert and queries only.
struct Log {
  static constexpr std::string_view kTableName = "zt_kv";
  std::string K, V;
  template <class C>
  void DbColumns(C& c) {
    // No column carries a key flag, so Update and Delete have nothing to put in their where clause
    // and return an error.
    c("k", K);
    c("v", V);
  }
};

// Two key columns are more than the mapper accepts: Insert refuses the record with a message, and
// so does registration.
struct TwoKeys {
  static constexpr std::string_view kTableName = "zt_kv";
  std::string K, V;
  template <class C>
  void DbColumns(C& c) {
    c("k", K, kKey);
    c("v", V, kKey);
  }
};

// A registered table of the system: key made by the database.
struct DeviceRow {
  static constexpr std::string_view kTableName = "biz_device";
  int64_t Id = 0;
  // The order of these members matters, because RegisteredTableKeyWriteBack fills the struct by
  // position: Id, IP, DeviceName, Username, Password, Status.
  std::string IP, DeviceName, Username, Password, Status;
  template <class C>
  void DbColumns(C& c) {
    c("id", Id, kAutoIncrement);
    c("ip", IP);
    c("deviceName", DeviceName);
    c("username", Username);
    c("password", Password, kSecret);
    c("status", Status);
  }
};

// Each test gets its own SqlDb and its own random tag. The zt_ tables and their rows stay behind
// between tests and runs, so queries on them must filter by the tag or by a key that belongs to
// the test, or counts would include foreign rows.
class SqlDbTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and makes gtest skip the test body, so the tests can use db_
  // without checking it.
  void SetUp() override {
    auto db = OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(*db);
    // Test tables of this file (the server itself never creates tables).
    ASSERT_TRUE(db_->Exec("create table if not exists zt_mapper ("
                          " id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                          " tag VARCHAR(64) NOT NULL DEFAULT '', name MEDIUMTEXT,"
                          " count INT NOT NULL DEFAULT 0, flag TINYINT(1) NOT NULL DEFAULT 0,"
                          " ratio DOUBLE NOT NULL DEFAULT 0, progress FLOAT NOT NULL DEFAULT 0,"
                          " secret VARCHAR(255) NOT NULL DEFAULT '', data LONGBLOB, raw BLOB,"
                          " maybe BIGINT NULL, big BIGINT UNSIGNED NOT NULL DEFAULT 0,"
                          " created DATETIME NOT NULL DEFAULT '2024-05-01 09:30:00',"
                          " KEY (tag)) DEFAULT CHARSET=utf8mb4")
                    .ok());
    // The binary no-pad collation keeps keys apart that differ only in case or trailing blanks.
    // Under a looser collation such keys would collide on the primary key.
    ASSERT_TRUE(db_->Exec("create table if not exists zt_kv (k VARCHAR(191) COLLATE "
                          "utf8mb4_nopad_bin NOT NULL PRIMARY KEY, v MEDIUMTEXT) DEFAULT CHARSET=utf8mb4")
                    .ok());
    // Drawn anew for each test, this is what separates its rows from those of other tests and
    // runs.
    tag_ = testservers::RandomHex(16);
  }

  // Fills each mapped column except Id, which stays 0 until Insert writes the generated key back.
  // The name is the one value that callers choose.
  Thing MakeThing(std::string name) {
    Thing t;
    t.Tag = tag_;
    t.Name = std::move(name);
    t.Count = -7;
    t.Flag = true;
    // 0.25 and 0.75 are exact in binary, so they survive the DOUBLE and FLOAT columns unchanged
    // and print without extra digits in the trace.
    t.Ratio = 0.25;
    t.Progress = 0.75f;
    t.Secret = "s3cr3t-value";
    // The explicit length is needed because the text starts with a zero byte: 3 control bytes plus
    // 5 letters make 8. Without it the string would be empty.
    t.Data = std::string("\0\1\2bytes", 8);
    t.Raw = utils::Bytes(std::string("\xff\x00\xfe", 3));
    t.Maybe = 42;
    // The largest unsigned 64-bit value. Bound or read as signed it would turn into -1, so it
    // shows that the unsigned path is kept from end to end.
    t.Big = 18446744073709551615ull;
    return t;
  }

  std::unique_ptr<SqlDb> db_;
  std::string tag_;
};

TEST_F(SqlDbTest, InsertSelectUpdateDeleteByKey) {
  Thing a = MakeThing("first");
  ASSERT_TRUE(db_->Insert(a).ok());
  ASSERT_GT(a.Id, 0) << "the key made by the database is written back";
  Thing b = MakeThing("second");
  ASSERT_TRUE(db_->Insert(b).ok());
  EXPECT_GT(b.Id, a.Id);

  Thing got;
  ASSERT_TRUE(db_->SelectOne(got, "select * from zt_mapper where id = ?", a.Id).ok());
  EXPECT_EQ(got.Id, a.Id);
  EXPECT_EQ(got.Tag, tag_);
  EXPECT_EQ(got.Name, "first");
  EXPECT_EQ(got.Count, -7);
  EXPECT_TRUE(got.Flag);
  EXPECT_DOUBLE_EQ(got.Ratio, 0.25);
  EXPECT_FLOAT_EQ(got.Progress, 0.75f);
  EXPECT_EQ(got.Secret, "s3cr3t-value");
  EXPECT_EQ(got.Data, std::string("\0\1\2bytes", 8));
  EXPECT_EQ(got.Raw.data, std::string("\xff\x00\xfe", 3));
  EXPECT_EQ(got.Maybe, std::optional<int64_t>(42));
  EXPECT_EQ(got.Big, 18446744073709551615ull);
  EXPECT_EQ(got.NotStored, "kept") << "fields that are not columns keep their values";

  got.Name = "renamed";
  got.Maybe.reset();
  got.Flag = false;
  // The row is found by the Id that SelectOne loaded into the record. The changes cover text, NULL
  // and a bool going back to false.
  auto n = db_->Update(got);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(*n, 1);
  Thing again;
  ASSERT_TRUE(db_->SelectOne(again, "select * from zt_mapper where id = ?", a.Id).ok());
  EXPECT_EQ(again.Name, "renamed");
  EXPECT_FALSE(again.Maybe.has_value()) << "NULL reads back as nullopt";
  EXPECT_FALSE(again.Flag);

  std::vector<Thing> all;
  ASSERT_TRUE(db_->Select(all, "select * from zt_mapper where tag = ? order by id", tag_).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "renamed");
  EXPECT_EQ(all[1].Name, "second");
  std::vector<std::shared_ptr<Thing>> refs;
  // The result may carry just some of the mapped columns, and the rows may be held by shared_ptr
  // instead of by value.
  ASSERT_TRUE(db_->Select(refs, "select id, name from zt_mapper where tag = ? order by id", tag_).ok());
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1]->Name, "second");

  // The record a still says "first" while its row now says "renamed". The delete works all the
  // same, because only the key picks the row.
  auto d = db_->Delete(a);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 1);
  d = db_->Delete(a);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 0) << "deleting a missing row is not an error";

  Thing none;
  utils::Status st = db_->SelectOne(none, "select * from zt_mapper where id = ?", a.Id);
  EXPECT_TRUE(IsNoRows(st)) << st.message();
  EXPECT_EQ(st.message(), "sql: no rows in result set");
}

TEST_F(SqlDbTest, RegisteredTableKeyWriteBack) {
  std::string ip = "t-" + tag_;
  DeviceRow d1{0, ip, "HOLO-1", "user", "cGFzcw", "ENABLED"};
  DeviceRow d2{0, ip, "HOLO-2", "user", "cGFzcw", "ENABLED"};
  ASSERT_TRUE(db_->Insert(d1).ok());
  ASSERT_TRUE(db_->Insert(d2).ok());
  EXPECT_GT(d1.Id, 0);
  EXPECT_GT(d2.Id, d1.Id);
  DeviceRow got;
  got.Id = d2.Id;
  // got.Id is both the bound argument and a field that the result overwrites, so the argument has
  // to be used before the row is stored into the record.
  ASSERT_TRUE(db_->SelectOne(got, "select * from biz_device where id = ?", got.Id).ok());
  EXPECT_EQ(got.DeviceName, "HOLO-2");
  // This table belongs to the system and not to the tests, so the rows are removed again, picked
  // by the ip made from the tag.
  EXPECT_TRUE(db_->Exec("delete from biz_device where ip = ?", ip).ok());
}

TEST_F(SqlDbTest, SelectOneRules) {
  // Both rows carry the same tag, so the query below matches two, which SelectOne treats as an
  // error instead of taking the first.
  Thing a = MakeThing("x"), b = MakeThing("x");
  ASSERT_TRUE(db_->Insert(a).ok());
  ASSERT_TRUE(db_->Insert(b).ok());
  Thing out;
  out.Name = "untouched";
  utils::Status st = db_->SelectOne(out, "select * from zt_mapper where tag = ?", tag_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("multiple rows returned for: select * from zt_mapper"));
  EXPECT_EQ(out.Name, "untouched") << "the record is unchanged on error";
  // The connection is still in step after the rows were left unread.
  auto c = db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_);
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(*c, 2);
}

TEST_F(SqlDbTest, SingleValuesAndColumns) {
  // No row: empty text / 0 without an error; NULL likewise.
  auto s = db_->SelectStr("select name from zt_mapper where tag = ?", tag_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "");
  auto i = db_->SelectInt("select count from zt_mapper where tag = ?", tag_);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, 0);
  // An aggregate over no rows still returns one row, holding NULL. This differs from the query
  // above, which returns no row, yet both give 0.
  auto nul = db_->SelectInt("select max(count) from zt_mapper where tag = ?", tag_);
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(*nul, 0);

  std::vector<std::string> names = {"a", "b", "c"};
  for (auto& n : names) {
    Thing t = MakeThing(n);
    ASSERT_TRUE(db_->Insert(t).ok());
  }
  // Three rows match, and unlike SelectOne this call does not object but takes the first, so the
  // order by decides the answer.
  s = db_->SelectStr("select name from zt_mapper where tag = ? order by id", tag_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "a") << "the first row's value";
  i = db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_);
  EXPECT_EQ(*i, 3);
  // Text that holds a number converts to an integer value.
  i = db_->SelectInt("select '17'");
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(*i, 17);

  // A list binds one placeholder per element.
  std::vector<std::string> wanted = {"a", "c", "zz"};
  std::vector<std::string> found;
  // Placeholders(3) supplies three marks, which with the one for the tag makes four. The call
  // passes the tag and a list of three, also four. The "zz" entry matches nothing, so two names
  // come back.
  std::string sql = "select name from zt_mapper where tag = ? and name in (" +
                    Placeholders(wanted.size()) + ") order by name";
  ASSERT_TRUE(db_->SelectColumn(found, sql, tag_, wanted).ok());
  EXPECT_EQ(found, (std::vector<std::string>{"a", "c"}));
  std::vector<int64_t> ids;
  ASSERT_TRUE(db_->SelectColumn(ids, "select id from zt_mapper where tag = ?", tag_).ok());
  EXPECT_EQ(ids.size(), 3u);

  // Dates come back as text.
  auto dt = db_->SelectStr("select created from zt_mapper where tag = ? limit 1", tag_);
  ASSERT_TRUE(dt.ok());
  EXPECT_EQ(*dt, "2024-05-01 09:30:00");
  auto cs = db_->SelectStr("select @@character_set_connection");
  EXPECT_EQ(*cs, "utf8mb4");
}

TEST_F(SqlDbTest, ExecAndErrors) {
  for (int k = 0; k < 3; ++k) {
    Thing t = MakeThing("e");
    ASSERT_TRUE(db_->Insert(t).ok());
  }
  // Each count goes from -7 to -6, so all three rows really change and the affected count is 3.
  auto n = db_->Exec("update zt_mapper set count = count + 1 where tag = ?", tag_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  n = db_->Exec("delete from zt_mapper where tag = ? and name = ?", tag_, "nothing");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);

  // The statement has two placeholders and gets one argument. The "sql:" prefix sets this mismatch
  // apart from server errors, which read "Error" and a number.
  auto bad = db_->Exec("update zt_mapper set count = ? where tag = ?", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "sql: expected 2 arguments, got 1");
  auto syntax = db_->Exec("updte zt_mapper");
  ASSERT_FALSE(syntax.ok());
  EXPECT_THAT(syntax.message(), StartsWith("Error 1064: "));

  Kv kv{"dup-" + tag_, "one"};
  ASSERT_TRUE(db_->Insert(kv).ok());
  // The same record again hits the primary key. Server error 1062 is what IsDuplicateEntry
  // recognises, and Block::SaveToOSS and FileBlocks::Save depend on it to notice another writer.
  utils::Status dup = db_->Insert(kv);
  EXPECT_TRUE(IsDuplicateEntry(dup));
  EXPECT_THAT(dup.message(), StartsWith("Error 1062: Duplicate"));
  kv.V = "two";
  // The key k stays as it was and selects the row; only v is written.
  auto u = db_->Update(kv);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, 1);
  EXPECT_EQ(*db_->SelectStr("select v from zt_kv where k = ?", kv.K), "two");

  Log noKey{"x", "y"};
  EXPECT_EQ(db_->Update(noKey).message(), "no key defined for table zt_kv");
  EXPECT_EQ(db_->Delete(noKey).message(), "no key defined for table zt_kv");
  TwoKeys two;
  EXPECT_THAT(db_->Insert(two).message(), HasSubstr("more than one key column"));
  TableRegistry reg;
  EXPECT_TRUE(reg.Add<Kv>().ok());
  // Uniqueness goes by table name and not by type: Log is a different struct, but Kv has already
  // claimed zt_kv.
  EXPECT_EQ(reg.Add<Log>().message(), "table zt_kv registered twice");
  EXPECT_FALSE(reg.Add<TwoKeys>().ok());
  ASSERT_NE(reg.Find("zt_kv"), nullptr);
  EXPECT_EQ(reg.Find("zt_kv")->columns[0].name, "k");
}

TEST_F(SqlDbTest, HostileStringsAreStoredAsLiteralText) {
  // Quotes, comment marks, wildcards, a zero byte, a question mark and multi-byte characters must
  // all come back byte for byte. The entry with the zero byte needs its length of 10 given, or it
  // would end after "nul".
  const std::vector<std::string> hostile = {
      "'; DROP TABLE zt_mapper; --",
      "\" OR \"1\"=\"1",
      "back\\slash\\' and \\\\",
      "100% _wild_ %%",
      std::string("nul\0inside", 10),
      "line\nbreak\r\ttab",
      "emoji \xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87",
      "?",
      "trailing blanks   ",
      std::string(100000, 'x'),
  };
  for (size_t k = 0; k < hostile.size(); ++k) {
    Thing t = MakeThing(hostile[k]);
    t.Count = static_cast<int32_t>(k);
    ASSERT_TRUE(db_->Insert(t).ok()) << k;
    Thing back;
    ASSERT_TRUE(db_->SelectOne(back, "select * from zt_mapper where id = ?", t.Id).ok());
    EXPECT_EQ(back.Name, hostile[k]) << k;
    // Equality binds the value: exactly one row, the wildcards mean nothing.
    auto c = db_->SelectInt("select count(*) from zt_mapper where tag = ? and name = ?", tag_, hostile[k]);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, 1) << k;
    // The key column holds 191 characters, so the 100000-character entry is cut to 150, which
    // leaves room for the tag appended next. The shorter entries are used whole, so no multi-byte
    // character is split.
    Kv kv{hostile[k].substr(0, 150), hostile[k]};
    kv.K += tag_;
    ASSERT_TRUE(db_->Insert(kv).ok()) << k;
    EXPECT_EQ(*db_->SelectStr("select v from zt_kv where k = ?", kv.K), hostile[k]);
  }
  // The first string contains a drop statement for this table. The table still being there shows
  // that the text was stored and not run.
  auto tables = db_->SelectInt("select count(*) from information_schema.tables where table_name = 'zt_mapper'");
  EXPECT_EQ(*tables, 1);
}

TEST_F(SqlDbTest, LargeBlobsGrowTheBuffers) {
  // Rows of growing size in one result: the bind buffers grow between fetches.
  std::vector<size_t> sizes = {10, 300, 5000, 5u << 20, 20, 70000};
  // After the 5 MiB row comes one of 20 bytes, so a reader that kept the earlier length, or
  // leftovers in the grown buffer, would be caught.
  for (size_t n : sizes) {
    Thing t = MakeThing("blob");
    t.Data.assign(n, '\0');
    // The pattern repeats every 256 bytes and starts at n modulo 256, which differs for all six
    // sizes: 10 starts at 10, 300 at 44, 5000 at 136. Data from the wrong row is therefore
    // noticed.
    for (size_t i = 0; i < n; ++i) t.Data[i] = static_cast<char>(i * 31 + n);
    // Gives the text column a varying length too: 10 becomes 11, 300 becomes 301, and 5000 and
    // 70000 both become 1.
    t.Name = std::string(n % 1000 + 1, 'n');
    ASSERT_TRUE(db_->Insert(t).ok());
  }
  std::vector<Thing> got;
  ASSERT_TRUE(db_->Select(got, "select * from zt_mapper where tag = ? order by id", tag_).ok());
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    ASSERT_EQ(got[k].Data.size(), sizes[k]);
    // Checking one byte in 997 keeps the 5 MiB row to about 5300 checks. Since 997 is odd, the
    // samples still move through all positions of the 256-byte pattern.
    for (size_t i = 0; i < sizes[k]; i += 997) ASSERT_EQ(got[k].Data[i], static_cast<char>(i * 31 + sizes[k]));
    EXPECT_EQ(got[k].Name.size(), sizes[k] % 1000 + 1);
  }
}

TEST_F(SqlDbTest, TransactionsCommitAndRollBack) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok()) << tx.message();
    Thing a = MakeThing("rolled back"), b = MakeThing("rolled back");
    ASSERT_TRUE((*tx)->Insert(a).ok());
    ASSERT_TRUE((*tx)->Insert(b).ok());
    // The generated key is known as soon as the insert returns, before any commit. It stays in the
    // record even though the row is then rolled back.
    EXPECT_GT(a.Id, 0);
    EXPECT_EQ(*(*tx)->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 2)
        << "the transaction sees its own rows";
    // This query goes through the pool and not through the transaction, so it runs on another
    // connection and cannot see uncommitted rows.
    EXPECT_EQ(*db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 0)
        << "others do not";
    ASSERT_TRUE((*tx)->Rollback().ok());
    EXPECT_FALSE((*tx)->Rollback().ok()) << "a finished transaction refuses more";
    EXPECT_FALSE((*tx)->Exec("select 1").ok());
  }
  EXPECT_EQ(*db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 0);

  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    Thing a = MakeThing("dropped");
    ASSERT_TRUE((*tx)->Insert(a).ok());
    // Destroyed without commit: rolled back.
  }
  EXPECT_EQ(*db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 0);

  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    Thing a = MakeThing("kept");
    ASSERT_TRUE((*tx)->Insert(a).ok());
    Thing b = MakeThing("deleted");
    ASSERT_TRUE((*tx)->Insert(b).ok());
    // A row inserted earlier in the same transaction can be deleted before the commit and counts
    // as one affected row.
    auto d = (*tx)->Delete(b);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, 1);
    ASSERT_TRUE((*tx)->Commit().ok());
  }
  EXPECT_EQ(*db_->SelectStr("select name from zt_mapper where tag = ?", tag_), "kept");
  EXPECT_EQ(*db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 1);

  // A failed insert inside: the caller rolls back and nothing of it stays.
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx.ok());
    Kv k1{"tx-" + tag_, "1"};
    ASSERT_TRUE((*tx)->Insert(k1).ok());
    // The first insert is not committed yet, but the key check sees it. The transaction survives
    // the error, so the rollback below still succeeds.
    utils::Status st = (*tx)->Insert(k1);
    EXPECT_TRUE(IsDuplicateEntry(st));
    ASSERT_TRUE((*tx)->Rollback().ok());
  }
  EXPECT_EQ(*db_->SelectInt("select count(*) from zt_kv where k = ?", "tx-" + tag_), 0);
}

TEST_F(SqlDbTest, TraceSwitchAndMaskedSecrets) {
  db_->TraceOn();
  Thing t = MakeThing("traced \"name\"");
  // Five bytes, which the trace must show as <5 bytes>. The digits themselves are searched for
  // below and must be absent.
  t.Data = "12345";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(db_->Insert(t).ok());
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok());
  // In a hand-written statement no column flag tells the tracer what to hide, so the argument
  // itself is wrapped in Secret.
  ASSERT_TRUE((*tx)->Exec("update zt_mapper set secret = ? where id = ?", Secret(std::string("tx-pass")), t.Id).ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  std::string out = ::testing::internal::GetCapturedStdout();

  // Only the clock time and the duration are matched by pattern; the values are spelled out. The
  // id column is missing because the database makes it, quotes inside text are escaped, and the
  // true flag is traced as 1.
  std::regex line(R"(auto: \d\d:\d\d:\d\d\.\d{6} insert into `zt_mapper` \(`tag`,`name`.*\) values \(\?,.*\) \[1:")" +
                  tag_ + R"(" 2:"traced \\"name\\"" 3:-7 4:1 5:0.25 6:0.75 7:<secret> 8:<5 bytes> 9:<3 bytes> 10:42 11:18446744073709551615\] \([0-9.]+(ns|µs|ms|s)\)\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_THAT(out, HasSubstr(" begin; [] ("));
  EXPECT_THAT(out, HasSubstr(" update zt_mapper set secret = ? where id = ? [1:<secret> 2:" + std::to_string(t.Id) + "]"));
  EXPECT_THAT(out, HasSubstr(" commit; [] ("));
  EXPECT_THAT(out, Not(HasSubstr("s3cr3t-value")));
  EXPECT_THAT(out, Not(HasSubstr("tx-pass")));
  EXPECT_THAT(out, Not(HasSubstr("12345")));

  db_->TraceOff();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(db_->SelectInt("select count(*) from zt_mapper where tag = ?", tag_).ok());
  ASSERT_TRUE(db_->Insert(t).ok() || true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(SqlDbTest, PoolKeepsAtMostTwoIdleConnections) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // The sleeps overlap, so no thread can reuse another's connection. SetUp left one idle
  // connection for the first, and the other five dial, which gives the six expected below.
  for (int k = 0; k < 6; ++k)
    ts.emplace_back([&] {
      if (db_->SelectInt("select sleep(0.3)").ok()) ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_GE(db_->Dials(), 6u) << "callers never wait for a connection";
  // All six connections come back to the pool, which keeps two and closes the rest.
  EXPECT_EQ(db_->IdleCount(), 2u);
  uint64_t dials = db_->Dials();
  ASSERT_TRUE(db_->SelectInt("select 1").ok());
  EXPECT_EQ(db_->Dials(), dials) << "an idle connection is reused";
}

// Kills the connection that runs a statement whose text carries `marker`.
void KillStatement(SqlDb& other, const std::string& marker) {
  // Polls because the other thread may not have sent its statement yet: 200 tries 10 ms apart, so
  // at least two seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    // The search carries the marker in its own pattern and could find itself, hence the exclusion
    // of its own connection.
    auto id = other.SelectInt(
        "select id from information_schema.processlist where info like ? and id <> connection_id()",
        "%" + marker + "%");
    // SelectInt gives 0 without an error when no row matches, so 0 means the statement is not
    // visible yet.
    if (id.ok() && *id > 0) {
      ASSERT_TRUE(other.Exec("kill connection " + std::to_string(*id)).ok());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "statement not seen";
}

// The statements sleep far longer than the kill takes to arrive, even on a loaded machine.
TEST_F(SqlDbTest, LostConnectionFailsTheStatementWithoutResending) {
  // A second SqlDb does the killing and the counting, so that neither depends on the pool under
  // test.
  auto other = OpenTestSqlDb();
  ASSERT_TRUE(other.ok());
  const std::string marker = "m" + tag_;
  ASSERT_TRUE(db_->SelectInt("select 1").ok());  // an idle connection in the pool
  // Starts as a success, so the failure checked after the join can only come from the thread's
  // assignment.
  utils::Result<int64_t> r = int64_t{0};
  std::thread run([&] {
    // The marker sits in an SQL comment, where it shows up in the process list without changing
    // the statement. The sleep holds the insert open until the kill arrives, before its row is
    // stored.
    r = db_->Exec("insert /* " + marker + " */ into zt_mapper (tag, name) select ?, sleep(20)", tag_);
  });
  KillStatement(**other, marker);
  // The join must come before r is read, since the thread writes it without a lock.
  run.join();
  ASSERT_FALSE(r.ok()) << "the lost connection fails that statement";
  EXPECT_THAT(r.message(), StartsWith("Error "));
  // Never applied twice: not silently sent again on a fresh connection.
  EXPECT_EQ(*(*other)->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 0);
  // The next statement gets a fresh connection.
  auto next = db_->SelectInt("select 5");
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(*next, 5);

  // Inside a transaction: the statement fails, the commit fails, nothing is stored.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.ok());
  Thing a = MakeThing("in tx");
  // This row is written but uncommitted when the connection dies. The server then rolls it back,
  // which the final count of 0 confirms.
  ASSERT_TRUE((*tx)->Insert(a).ok());
  // A different prefix keeps this marker from matching the first statement's text.
  const std::string marker2 = "n" + tag_;
  utils::Result<int64_t> r2 = int64_t{0};
  std::thread run2([&] { r2 = (*tx)->Exec("select /* " + marker2 + " */ sleep(20)"); });
  KillStatement(**other, marker2);
  run2.join();
  EXPECT_FALSE(r2.ok());
  utils::Status commit = (*tx)->Commit();
  EXPECT_FALSE(commit.ok()) << "statement: " << r2.message();
  EXPECT_EQ(*(*other)->SelectInt("select count(*) from zt_mapper where tag = ?", tag_), 0);
  EXPECT_TRUE(db_->SelectInt("select 1").ok());
}

TEST(SqlDbOpen, SettingsAndStartUpMessages) {
  MySQLParams p;
  p.Host = "127.0.0.1";
  p.Port = "abc";
  // A port that is not a number is refused by Open itself, without waiting for a statement.
  auto bad = SqlDb::Open(p);
  EXPECT_FALSE(bad.ok());
  // The database choice is case-sensitive: "MySQL" is refused here, while "mysql" is accepted
  // below.
  EXPECT_EQ(InitSQLDatabase("MySQL", p).message(), "unsupported database choice");
  EXPECT_EQ(InitSQLDatabase("mysql", p).message(),
            "Failed to connect MySQL database 127.0.0.1, message: invalid port \"abc\".");

  // A server that is down: preparing succeeds, the first statement fails.
  p.Port = std::to_string(testservers::FreePort());
  ASSERT_TRUE(InitSQLDatabase("mysql", p).ok());
  // Success is seen through the global SQLDB, the same pointer that DB() in the block code hands
  // out.
  ASSERT_NE(SQLDB, nullptr);
  SQLDB->TraceOff();
  auto r = SQLDB->SelectInt("select 1");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), StartsWith("Error 200"));  // 2002/2003: cannot connect
}

TEST(SqlDbOpen, CharsetIsTheConnectionCharacterSet) {
  auto p = TestMySQLParams();
  ASSERT_TRUE(p.ok()) << p.message();
  p->Charset = "latin1";
  auto db = SqlDb::Open(*p);
  ASSERT_TRUE(db.ok());
  (*db)->TraceOff();
  EXPECT_EQ(*(*db)->SelectStr("select @@character_set_connection"), "latin1");
  EXPECT_EQ(*(*db)->SelectStr("select @@character_set_results"), "latin1");
  p->Passwd = "wrong";
  auto denied = SqlDb::Open(*p);
  // Opening succeeds even with a wrong password, because no login is tried until the first
  // statement, which then reports error 1045.
  ASSERT_TRUE(denied.ok());
  (*denied)->TraceOff();
  EXPECT_THAT((*denied)->SelectInt("select 1").message(), StartsWith("Error 1045: Access denied"));
}

TEST(SqlDbRestart, ReconnectsAfterTheServerIsRestarted) {
  // Stopping the shared test server would disturb other tests, so this one runs a server of its
  // own.
  testservers::PrivateMariaDb server;
  std::string err;
  ASSERT_TRUE(server.Start(err)) << err;
  MySQLParams p{"t", server.user, server.password, "127.0.0.1", std::to_string(server.port), server.db, "utf8mb4"};
  auto db = SqlDb::Open(p);
  ASSERT_TRUE(db.ok());
  SqlDb& d = **db;
  d.TraceOff();
  ASSERT_TRUE(d.Exec("insert into t (v) values (?)", "before").ok());
  // The restart case needs this idle connection: it is the one that will be dead when the server
  // comes back.
  ASSERT_EQ(d.IdleCount(), 1u);

  // Restarted while the pool holds an idle connection: the next statement just works, on a
  // fresh connection (nothing had been sent on the dead one).
  server.Stop();
  ASSERT_TRUE(server.Up(err)) << err;
  uint64_t dials = d.Dials();
  auto c = d.SelectInt("select count(*) from t");
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(*c, 1);
  // Exactly one new dial shows that the dead connection was dropped and replaced once, without
  // further attempts.
  EXPECT_EQ(d.Dials(), dials + 1);

  // A statement running while the server goes down fails; so does every statement while it
  // is down; once it is back, the next one succeeds.
  utils::Result<int64_t> slow = int64_t{0};
  std::thread t([&] { slow = d.SelectInt("select sleep(20)"); });
  // Gives the sleeping statement time to reach the server, so that the stop interrupts it while it
  // runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.Stop();
  t.join();
  EXPECT_FALSE(slow.ok());
  auto down = d.Exec("insert into t (v) values (?)", "while down");
  EXPECT_FALSE(down.ok());
  ASSERT_TRUE(server.Up(err)) << err;
  ASSERT_TRUE(d.Exec("insert into t (v) values (?)", "after").ok());
  std::vector<std::string> vs;
  ASSERT_TRUE(d.SelectColumn(vs, "select v from t order by id").ok());
  // "while down" is missing, so the failed insert was neither kept back nor sent later, and the
  // two other rows outlived the restarts.
  EXPECT_EQ(vs, (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace drivers
