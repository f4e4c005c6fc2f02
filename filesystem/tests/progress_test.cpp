// Progress records against the real database: the upsert and the single-precision ratio.
#include "filesystem/progress.h"

#include <gtest/gtest.h>

#include "drivers/testenv.h"
#include "filesystem/tables.h"
#include "filesystem/tests/transfer_fixture.h"

namespace filesystem {
namespace {

// The ratio is checked first, then the table registration, then the upsert of the upload and
// download records. The upsert tests are typed: each body runs once per record type, and Write
// hides that the two types name their write method differently. They reach the database through
// the global drivers::SQLDB, which the fixture sets before each test and clears after it.
TEST(ProgressOf, SinglePrecisionRatio) {
  // Holds only for a float result: a double 0.7 would not equal 0.7f.
  EXPECT_EQ(ProgressOf(7, 10), 0.7f);
  EXPECT_EQ(ProgressOf(3, 4), 0.75f);
  // The cast cuts the fraction, so 33.3 becomes 33 and, below, 66.7 becomes 66, not 67.
  EXPECT_EQ(static_cast<int>(ProgressOf(1, 3) * 100), 33);
  EXPECT_EQ(static_cast<int>(ProgressOf(2, 3) * 100), 66);
  EXPECT_EQ(static_cast<int>(ProgressOf(3, 3) * 100), 100);
  // Zero blocks must give 0; a plain 0/0 would be NaN, which equals nothing.
  EXPECT_EQ(ProgressOf(0, 0), 0.0f);
}

TEST(ProgressTables, Registered) {
  drivers::TableRegistry reg;
  ASSERT_TRUE(RegisterTables(reg).ok());
  const drivers::TableInfo* up = reg.Find("upd_file_progress");
  const drivers::TableInfo* down = reg.Find("dld_file_progress");
  ASSERT_NE(up, nullptr);
  ASSERT_NE(down, nullptr);
  // key is an index into columns, so it must not be negative before it is used below.
  ASSERT_GE(up->key, 0);
  EXPECT_EQ(up->columns[up->key].name, "fileHash");
  EXPECT_FALSE(up->autoIncrement);
  EXPECT_FALSE(RegisterTables(reg).ok());  // a table added twice
}

template <class P>
utils::Status Write(const P& p) {
  // The branch is chosen at compile time; with a plain if, both calls would have to compile for
  // either type.
  if constexpr (std::is_same_v<P, FileUploadProgress>) {
    return p.UpdateProgress();
  } else {
    return p.UpdateProcess();
  }
}

template <class P>
class ProgressUpsert : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    // The fixture owns the connection and the global only borrows it, so TearDown clears the
    // global before db_ is destroyed.
    db_ = std::move(db.value());
    drivers::SQLDB = db_.get();
  }
  void TearDown() override { drivers::SQLDB = nullptr; }
  std::unique_ptr<drivers::SqlDb> db_;
};
using Records = ::testing::Types<FileUploadProgress, FileDownloadProgress>;
TYPED_TEST_SUITE(ProgressUpsert, Records);

TYPED_TEST(ProgressUpsert, SecondWriteKeepsFirstBlocksCount) {
  const std::string hash = testing::Describe({testing::RandomBytes(64)}).fileHash;
  // 4 blocks with 3 finished gives the stored ratio 0.75.
  auto first = MakeProgress<TypeParam>(hash, 4, 3, true);
  ASSERT_TRUE(Write(first).ok());
  TypeParam row;
  ASSERT_TRUE(drivers::SQLDB->SelectOne(row, std::string("select * from ") +
                                                 std::string(TypeParam::kTableName) + " where fileHash = ?",
                                        hash)
                  .ok());
  EXPECT_EQ(row.BlocksCount, 4);
  EXPECT_EQ(row.FinishedCount, 3);
  EXPECT_EQ(row.Progress, 0.75f);
  EXPECT_TRUE(row.StatusFailed);

  // The second record claims 9 blocks. The row keeps BlocksCount 4 but takes the new ratio 4/9,
  // about 0.44, so a stored Progress need not equal FinishedCount / BlocksCount.
  auto second = MakeProgress<TypeParam>(hash, 9, 4, false);
  // Moved on by 5 so that the update shows even when both records are made within the same second.
  second.Timestamp = first.Timestamp + 5;
  ASSERT_TRUE(Write(second).ok());
  TypeParam again;
  ASSERT_TRUE(drivers::SQLDB->SelectOne(again, std::string("select * from ") +
                                                   std::string(TypeParam::kTableName) + " where fileHash = ?",
                                        hash)
                  .ok());
  EXPECT_EQ(again.BlocksCount, 4);  // as first written
  EXPECT_EQ(again.FinishedCount, 4);
  EXPECT_EQ(again.Progress, ProgressOf(4, 9));
  EXPECT_EQ(again.Timestamp, first.Timestamp + 5);
  EXPECT_FALSE(again.StatusFailed);
  // Exactly one row: the second write updated the first instead of adding to it.
  EXPECT_EQ(drivers::SQLDB->SelectInt(std::string("select count(*) from ") +
                                          std::string(TypeParam::kTableName) + " where fileHash = ?",
                                      hash)
                .value(),
            1);
}

TYPED_TEST(ProgressUpsert, FailedWriteIsReturned) {
  // Without a database the write must return a failed status rather than dereference the null
  // pointer.
  drivers::SQLDB = nullptr;
  auto p = MakeProgress<TypeParam>("x", 1, 1, false);
  EXPECT_FALSE(Write(p).ok());
}

}  // namespace
}  // namespace filesystem
