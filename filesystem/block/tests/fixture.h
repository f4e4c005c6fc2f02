// Shared set-up of the block-store tests: the test MariaDB as SQLDB, a fake Ambry behind
// OSSClient and a fake cloud as the block server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_cloud.h"
#include "utils/files.h"

namespace blocktest {

// Bytes no other test program writes (test programs share the database).
inline std::string RandomBytes(size_t n, uint64_t salt = 0) {
  static std::atomic<uint64_t> counter{0};
  std::mt19937_64 rng(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (uint64_t(getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull) ^ salt);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = char(v >> (8 * j));
  }
  return s;
}

// Hands out the given pieces, one per read, as an upload does.
class PieceReader : public utils::Reader {
 public:
  explicit PieceReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    if (i_ == pieces_.size()) return size_t(0);
    const std::string& p = pieces_[i_++];
    EXPECT_LE(p.size(), n);
    std::memcpy(buf, p.data(), p.size());
    return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

// The test MariaDB as SQLDB, process-wide, as start-up leaves it (a suite's SetUpTestSuite).
inline void OpenSqlDbOnce() {
  auto db = drivers::OpenTestSqlDb();
  ASSERT_TRUE(db.ok()) << db.message();
  drivers::SQLDB = db->release();
}

class StoreEnv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { OpenSqlDbOnce(); }
  void SetUp() override {
    ASSERT_NE(drivers::SQLDB, nullptr);
    ASSERT_TRUE(ambry.Start().ok());
    ASSERT_TRUE(cloud.Start().ok());
    store = std::make_unique<oss::Ambry>("127.0.0.1", ambry.Port());
    oss::OSSClient = store.get();
    config::CONFIGS.ZorvCloud.BlockServer = cloud.BaseURL();
    config::CONFIGS.ZorvCloud.MetaServer = cloud.BaseURL();
    config::CONFIGS.ZorvCloud.XToken = "test-xtoken";
  }
  void TearDown() override {
    oss::OSSClient = nullptr;
    cloud.Stop();
    ambry.Stop();
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    auto n = drivers::SQLDB->SelectInt(sql, arg);
    EXPECT_TRUE(n.ok()) << n.message();
    return n.ok() ? *n : -1;
  }

  testsupport::FakeAmbry ambry;
  testsupport::FakeCloud cloud;
  std::unique_ptr<oss::Ambry> store;
};

}  // namespace blocktest
