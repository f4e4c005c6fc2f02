// The GridFS store against a real MongoDB server, when one is named by MONGO_URI (for
// example mongodb://127.0.0.1:27017); without it the test is skipped. It writes to the
// database "zorv" under the prefix "fs" and removes every file it made.
#include <cstdlib>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/oss/gridfs.h"
#include "utils/files.h"

namespace {

std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(std::random_device{}());
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

TEST(GridFSRealServer, StoreReadInfoDelete) {
  const char* uri = std::getenv("MONGO_URI");
  if (!uri || !*uri) GTEST_SKIP() << "MONGO_URI not set: no real MongoDB server to test against";
  auto s = oss::MongoDB::OpenURI(uri);
  ASSERT_TRUE(s.ok()) << s.message();
  oss::MongoDB& store = **s;

  const std::string block = RandomBytes(4194304);
  auto id = store.PostFileBlock(block);
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(id->size(), 24u);
  auto back = store.GetFile(*id);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(*back == block);
  auto info = store.GetFileInfo(*id);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->BlobSize, 4194304);
  EXPECT_EQ(info->ServiceId, "zorv-server");
  EXPECT_EQ(info->TTL, -1);
  EXPECT_EQ(info->OwnerId, "");

  oss::UserMeta extra{{"name", "real-server-test.bin"}, {"owenerId", "tester"}};
  auto named = store.PostFile(std::make_shared<utils::StringReader>("small"), extra);
  ASSERT_TRUE(named.ok()) << named.message();
  auto user = store.GetFileUserMeta(*named);
  ASSERT_TRUE(user.ok()) << user.message();
  EXPECT_EQ(*user, extra);
  auto namedInfo = store.GetFileInfo(*named);
  ASSERT_TRUE(namedInfo.ok());
  EXPECT_EQ(namedInfo->Name, "real-server-test.bin");
  EXPECT_EQ(namedInfo->OwnerId, "tester");

  for (const auto& i : {*id, *named}) {
    ASSERT_TRUE(store.Delete(i).ok());
    EXPECT_FALSE(store.Delete(i).ok());
    EXPECT_FALSE(store.GetFile(i).ok());
  }
  EXPECT_EQ(store.ClientsInUse(), 0);
}

}  // namespace
