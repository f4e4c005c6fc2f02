// 16 threads storing, reading and deleting at once through the one store: each operation
// takes a client of its own from the pool, so none sees another's data and every client goes
// back.
#include <atomic>
#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/oss/gridfs.h"
#include "testsupport/fake_mongo.h"
#include "testsupport/testutil.h"
#include "utils/files.h"

namespace {

using testsupport::SeededBytes;

TEST(GridFSConcurrency, SixteenThreadsStoreAndReadAtOnceThroughThePool) {
  testsupport::FakeMongo fake;
  auto s = oss::MongoDB::Open(fake.Host(), fake.Port());
  ASSERT_TRUE(s.ok()) << s.message();
  oss::MongoDB& store = **s;

  constexpr int kThreads = 16, kRounds = 4;
  std::barrier start(kThreads);
  std::atomic<int> failures{0}, maxInUse{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::vector<std::string>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        // Sizes across the chunk boundaries, different in every thread and round.
        const size_t size = size_t(200000 + (t * kRounds + r) * 97531) % (2 * 1048576 + 7) + 1;
        const std::string data = SeededBytes(size, uint32_t(t * 1000 + r));
        auto id = r % 2 == 0 ? store.PostFileBlock(data)
                             : store.PostFile(std::make_shared<utils::StringReader>(data));
        int now = store.ClientsInUse();
        for (int m = maxInUse.load(); now > m && !maxInUse.compare_exchange_weak(m, now);) {
        }
        if (!id.ok()) {
          errors[t] = "store: " + id.message();
          failures++;
          return;
        }
        auto back = store.GetFile(*id);
        if (!back.ok() || *back != data) {
          errors[t] = "read back of " + *id + ": " + (back.ok() ? "different bytes" : back.message());
          failures++;
          return;
        }
        auto info = store.GetFileInfo(*id);
        if (!info.ok() || info->BlobSize != int64_t(size)) {
          errors[t] = "info of " + *id;
          failures++;
          return;
        }
        if (r == kRounds - 1) {
          kept[t].push_back(*id);
        } else if (auto st = store.Delete(*id); !st.ok()) {
          errors[t] = "delete: " + st.message();
          failures++;
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.ClientsInUse(), 0);
  EXPECT_GT(maxInUse.load(), 1);  // the threads really overlapped
  EXPECT_GT(fake.ConnectionsAccepted(), 3u);  // with connections of their own

  // Exactly the files kept are left, each with its own chunks.
  EXPECT_EQ(fake.Count("zorv.fs.files"), size_t(kThreads));
  size_t chunks = 0;
  for (int t = 0; t < kThreads; ++t)
    for (auto& id : kept[t]) {
      auto info = store.GetFileInfo(id);
      ASSERT_TRUE(info.ok());
      chunks += size_t((info->BlobSize + 1048575) / 1048576);
    }
  EXPECT_EQ(fake.Count("zorv.fs.chunks"), chunks);
  EXPECT_THAT(fake.Refused(), testing::IsEmpty());
}

}  // namespace
