// The table registry against the schema that the test server loaded from schema/zorv.sql.
#include "models/tables/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "drivers/testenv.h"
#include "zorv-server/registry.h"

namespace tables {
namespace {

// Asks information_schema for each name of SystemTables(), so a table added to the list without a
// matching create statement in the schema fails here under its own name.
TEST(TablesTest, SchemaCreatesEverySystemTable) {
  auto db = drivers::OpenTestSqlDb();
  ASSERT_TRUE(db.ok()) << db.message();
  auto dbName = drivers::TestEnv("ZORV_TEST_MYSQL_DB");
  ASSERT_TRUE(dbName.ok());
  for (auto t : SystemTables()) {
    auto n = (*db)->SelectInt("select count(*) from information_schema.tables where table_schema = ? and table_name = ?",
                              *dbName, std::string(t));
    ASSERT_TRUE(n.ok()) << n.message();
    EXPECT_EQ(*n, 1) << "schema/zorv.sql lacks " << t;
  }
  // The fixed count makes a change of the list deliberate: adding or dropping a table means
  // changing this number too.
  EXPECT_EQ(SystemTables().size(), 23u);
}

// Registers the real records and compares them with the live schema column by column, which
// catches a renamed or misspelt column before a statement uses it.
TEST(TablesTest, RegisteredRecordsMatchTheSchema) {
  auto db = drivers::OpenTestSqlDb();
  ASSERT_TRUE(db.ok()) << db.message();
  auto dbName = drivers::TestEnv("ZORV_TEST_MYSQL_DB");
  ASSERT_TRUE(dbName.ok());
  ASSERT_TRUE(GropMapTables(**db, false, zorv_server::TableRegistrations()).ok());
  // With envProd false GropMapTables does not touch the trace, so it must still be off, as the
  // handle had it.
  EXPECT_FALSE((*db)->Tracing()) << "trace stays as the test set it";
  const auto& reg = (*db)->Registry().Tables();
  ASSERT_GE(reg.size(), 5u);
  std::set<std::string> names;
  for (const drivers::TableInfo* t : reg) {
    names.insert(t->table);
    std::vector<std::string> cols;
    utils::Status st = (*db)->SelectColumn(
        cols, "select column_name from information_schema.columns where table_schema = ? and table_name = ?", *dbName,
        t->table);
    ASSERT_TRUE(st.ok()) << st.message();
    std::set<std::string> have(cols.begin(), cols.end());
    // The comparison runs one way: a registered column must exist in the schema, while a schema
    // column that no record maps is accepted.
    for (const auto& c : t->columns) EXPECT_TRUE(have.count(c.name)) << t->table << "." << c.name << " missing in schema/zorv.sql";
    // A negative key index means the record declares no key column, as SyncAnchor does, so there
    // is no primary key to compare.
    if (t->key >= 0) {
      // The key column is the table's primary key in the schema, auto-increment when made by the database.
      auto extra = (*db)->SelectStr("select concat(column_key, '/', extra) from information_schema.columns where table_schema = ? and table_name = ? and column_name = ?",
                                    *dbName, t->table, t->columns[t->key].name);
      ASSERT_TRUE(extra.ok());
      // The text joins both attributes: an auto-increment key such as biz_apps.appId reads
      // "PRI/auto_increment", a key filled in by the program reads "PRI/".
      EXPECT_THAT(*extra, ::testing::StartsWith("PRI")) << t->table;
      EXPECT_EQ(extra->find("auto_increment") != std::string::npos, t->autoIncrement) << t->table;
    }
  }
  for (auto t : {"biz_apps", "sync_app_room", "sync_archives", "biz_versions", "sync_anchor"})
    EXPECT_TRUE(names.count(t)) << t;
  // A second registration into the same mapper is refused (the registry is made once).
  EXPECT_FALSE(GropMapTables(**db, false, zorv_server::TableRegistrations()).ok());
}

// The entry hands every subsystem's tables over in the order of the system's table list.
TEST(TablesTest, RegistersTheSystemTablesInTheirOrder) {
  // The vectors are compared element by element, so a missing table, an extra one or two swapped
  // ones fail alike. GropMapTables itself does not check the order.
  auto db = drivers::OpenTestSqlDb();
  ASSERT_TRUE(db.ok()) << db.message();
  ASSERT_TRUE(GropMapTables(**db, false, zorv_server::TableRegistrations()).ok());
  std::vector<std::string_view> got;
  for (const drivers::TableInfo* t : (*db)->Registry().Tables()) got.push_back(t->table);
  EXPECT_EQ(got, SystemTables());
}

// A table that is no part of the system's list.
struct Stray {
  static constexpr std::string_view kTableName = "biz_stray";
  int64_t Id = 0;
  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kKey);
  }
};

// The registration itself succeeds; the refusal has to come from the check against SystemTables().
utils::Status RegisterStray(drivers::TableRegistry& reg) { return reg.Add<Stray>(); }
utils::Status RegisterNothing(drivers::TableRegistry&) { return utils::Status::Error("no tables here"); }

// The first case gets past the registrations and fails on the table name. In the second,
// RegisterStray still runs after RegisterNothing has failed, yet the message stays "no tables
// here", because the first failure is returned before any name is checked.
TEST(TablesTest, RefusesWhatTheRegistrationsGetWrong) {
  struct Case {
    std::vector<Registration> registrations;
    std::string error;
  };
  const Case cases[] = {
      {{RegisterStray}, "table biz_stray is not one of the system's tables"},
      {{RegisterNothing, RegisterStray}, "no tables here"},
  };
  auto p = drivers::TestMySQLParams();
  ASSERT_TRUE(p.ok());
  for (const auto& c : cases) {
    // Each case opens its own handle, so the stray table left in one registry cannot affect the
    // next case.
    auto db = drivers::SqlDb::Open(*p);
    ASSERT_TRUE(db.ok()) << db.message();
    // Passing envProd as true is what gives the trace check below its meaning: a successful call
    // would have switched the trace off.
    EXPECT_EQ(GropMapTables(**db, true, c.registrations).message(), c.error);
    EXPECT_TRUE((*db)->Tracing()) << "a refused registry leaves the trace as it was";
  }
}

// A device record that forgot to mark its password.
struct Clear {
  // Borrows the name of a real table, since the secret check matches on table and column name;
  // under another name the unmarked password would go unnoticed.
  static constexpr std::string_view kTableName = "biz_device";
  int64_t Id = 0;
  std::string Password;
  template <class C>
  void DbColumns(C& c) {
    c("id", Id, drivers::kAutoIncrement);
    c("password", Password);
  }
};

// Covers both sides: the real records carry the flag, and a record without it is reported with its
// table and column.
TEST(TablesTest, SecretColumnsAreMarked) {
  auto db = drivers::OpenTestSqlDb();
  ASSERT_TRUE(db.ok()) << db.message();
  ASSERT_TRUE(GropMapTables(**db, false, zorv_server::TableRegistrations()).ok());
  for (const drivers::TableInfo* t : (*db)->Registry().Tables())
    for (const auto& [table, column] : SecretColumns())
      if (t->table == table)
        for (const auto& c : t->columns)
          if (c.name == column) { EXPECT_TRUE(c.flags & drivers::kSecret) << table << "." << column; }

  // A record that leaves a password in clear is refused.
  auto other = drivers::OpenTestSqlDb();
  ASSERT_TRUE(other.ok());
  // Adds the record directly and calls CheckSecretColumns alone, so the message comes from that
  // check and no other step of GropMapTables.
  ASSERT_TRUE((*other)->Registry().Add<Clear>().ok());
  EXPECT_EQ(CheckSecretColumns((*other)->Registry()).message(),
            "column biz_device.password must be marked drivers::kSecret");
}

// Runs the same registrations with envProd false and then true, and checks the flag as well as
// what a statement really prints.
TEST(TablesTest, EnvProdSwitchesTheTraceOff) {
  auto p = drivers::TestMySQLParams();
  ASSERT_TRUE(p.ok());
  auto db = drivers::SqlDb::Open(*p);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->Tracing()) << "on from preparation";
  ASSERT_TRUE(GropMapTables(**db, false, zorv_server::TableRegistrations()).ok());
  EXPECT_TRUE((*db)->Tracing());
  ::testing::internal::CaptureStdout();
  // Any statement serves here; what counts is that running it leaves a trace line containing
  // "auto: " on standard output.
  ASSERT_TRUE((*db)->SelectInt("select ?", 1).ok());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("auto: "));

  // Needs a second handle, because a registry that is already filled refuses another registration.
  auto prod = drivers::SqlDb::Open(*p);
  ASSERT_TRUE(GropMapTables(**prod, true, zorv_server::TableRegistrations()).ok());
  EXPECT_FALSE((*prod)->Tracing());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE((*prod)->SelectInt("select ?", 1).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tables
