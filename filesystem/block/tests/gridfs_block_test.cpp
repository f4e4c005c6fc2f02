// The block layer on GridFS: the same block operations that run on Ambry elsewhere, with a
// MongoDB store (against the loopback fake) behind OSSClient and the test MariaDB as SQLDB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "drivers/oss/gridfs.h"
#include "filesystem/block/block.h"
#include "filesystem/block/store.h"
#include "filesystem/block/tests/fixture.h"
#include "testsupport/fake_mongo.h"
#include "utils/hash.h"

namespace block {
namespace {

using blocktest::PieceReader;
using blocktest::RandomBytes;

constexpr size_t kMiB = 1048576;
const std::string kFiles = "zorv.fs.files";
const std::string kChunks = "zorv.fs.chunks";

class GridFSBlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { blocktest::OpenSqlDbOnce(); }
  void SetUp() override {
    ASSERT_NE(drivers::SQLDB, nullptr);
    auto s = oss::MongoDB::Open(mongo.Host(), mongo.Port());
    ASSERT_TRUE(s.ok()) << s.message();
    store = std::move(s).value();
    oss::OSSClient = store.get();
  }
  void TearDown() override {
    oss::OSSClient = nullptr;
    EXPECT_EQ(store->ClientsInUse(), 0);
    EXPECT_THAT(mongo.Refused(), ::testing::IsEmpty());
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    auto n = drivers::SQLDB->SelectInt(sql, arg);
    EXPECT_TRUE(n.ok()) << n.message();
    return n.ok() ? *n : -1;
  }

  testsupport::FakeMongo mongo;
  std::unique_ptr<oss::MongoDB> store;
};

TEST_F(GridFSBlockTest, MultiBlockFileStoredAndReadBackByteExact) {
  // Two full blocks, a short one, and the first block again.
  const std::string A = RandomBytes(4 * kMiB), B = RandomBytes(4 * kMiB), C = RandomBytes(kMiB + kMiB / 2);
  PieceReader src({A, B, C, A});
  auto stored = StoreStream(src);
  ASSERT_TRUE(stored.ok()) << stored.message();
  const std::string content = A + B + C + A;
  utils::FileHash fh;
  fh.Write(content);
  EXPECT_EQ(stored->FileHash, fh.Sum());
  EXPECT_EQ(stored->Size, int64_t(content.size()));
  ASSERT_EQ(stored->BlockHashes.size(), 4u);

  // One GridFS file per distinct block, in 1 MiB chunks.
  EXPECT_EQ(mongo.Count(kFiles), 3u);
  EXPECT_EQ(mongo.Count(kChunks), 4u + 4u + 2u);
  std::set<std::string> fileIds;
  for (auto& f : mongo.Documents(kFiles)) {
    fileIds.insert(f.OidHex("_id"));
    EXPECT_EQ(f.Int("chunkSize"), 1048576);
    EXPECT_EQ(f.Str("metadata.serviceid"), "zorv-server");
  }

  // Each block row names its GridFS file.
  for (const auto& h : stored->BlockHashes) {
    Block meta;
    meta.BlockHash = h;
    ASSERT_TRUE(meta.GetBlockMeta().ok());
    EXPECT_EQ(meta.OssId.size(), 24u);
    EXPECT_TRUE(fileIds.count(meta.OssId)) << meta.OssId;
  }

  // Read back as the readers of stored files do: hashes in block order, each block's row,
  // its object, joined.
  FileBlocks list;
  list.FileHash = stored->FileHash;
  auto hashes = list.GetByFileHash();
  ASSERT_TRUE(hashes.ok()) << hashes.message();
  ASSERT_EQ(*hashes, stored->BlockHashes);
  std::string joined;
  for (const auto& h : *hashes) {
    Block b;
    b.BlockHash = h;
    ASSERT_TRUE(b.GetBlockMeta().ok());
    auto got = b.GetFromOss();
    ASSERT_TRUE(got.ok()) << got.message();
    joined += b.Buffer;
  }
  EXPECT_TRUE(joined == content);

  // The same content again stores nothing new.
  PieceReader again({A, B, C, A});
  auto second = StoreStream(again);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(second->FileHash, stored->FileHash);
  EXPECT_EQ(mongo.Count(kFiles), 3u);
}

TEST_F(GridFSBlockTest, FailedInsertRemovesTheNewGridFSFile) {
  Block b;
  b.BlockHash = std::string(200, 'z') + RandomBytes(4);  // longer than the column
  b.Buffer = RandomBytes(kMiB + 3);
  b.BlockSize = int64_t(b.Buffer.size());
  utils::Status s = b.SaveToOSS();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), ::testing::StartsWith("Error "));
  EXPECT_EQ(mongo.Count(kFiles), 0u);
  EXPECT_EQ(mongo.Count(kChunks), 0u);
}

TEST_F(GridFSBlockTest, BlockWhoseIdIsNotAGridFSIdFailsToRead) {
  Block b;
  b.OssId = "AAEAAQAAAAAAAAAAAAAAJGI0NzBhYzBiLWZkMGMtNDYzNi04ZGQ5LWRiZmE3MTBiZTNmMA";  // Ambry's
  auto st = b.GetFromOss();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::HasSubstr("want 24 hexadecimal digits"));
  b.OssId = "65a1b2c3d4e5f60718293a4b";  // well formed, but no such file
  EXPECT_EQ(b.GetFromOss().message(), "not found");
}

}  // namespace
}  // namespace block
