// Shared set-up of the transfer tests: the real MariaDB (start_test_servers), a fake Ambry
// store as the local object store, and the stateful fake cloud as meta and block server.
// Every test works with random content, so its hashes (and rows) are its own.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/sqldb.h"
#include "drivers/testenv.h"
#include "filesystem/block/block.h"
#include "filesystem/file_model.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_meta_server.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "testsupport/testutil.h"

namespace filesystem::testing {

inline std::string RandomBytes(size_t n) {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^
                                          static_cast<uint64_t>(std::time(nullptr)));
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return testsupport::Eventually(pred, timeout);
}

// A file of the local store: its blocks, their hashes in order and the file hash.
struct StoredFile {
  std::string fileHash;
  std::vector<std::string> blocks;       // contents in block order
  std::vector<std::string> blockHashes;  // in block order
  int64_t size = 0;
};

// The hash a file of these blocks gets (each block one read).
inline StoredFile Describe(const std::vector<std::string>& blocks) {
  StoredFile f;
  utils::FileHash fh;
  for (const auto& b : blocks) {
    f.blockHashes.push_back(fh.Update(b));
    f.blocks.push_back(b);
    f.size += static_cast<int64_t>(b.size());
  }
  f.fileHash = fh.Sum();
  return f;
}

inline meta::OssFileMeta MetaOf(const StoredFile& f, const std::string& creator = "tester") {
  meta::OssFileMeta m;
  m.FileHash = f.fileHash;
  m.FileSize = f.size;
  m.ContentType = "application/octet-stream";
  m.CreatorId = creator;
  m.CreateTime = static_cast<int64_t>(std::time(nullptr));
  m.BlockCount = static_cast<int64_t>(f.blocks.size());
  return m;
}

// The metadata object as the cloud holds it.
inline std::string MetaJson(const meta::OssFileMeta& m) {
  return utils::JsonEncode(m, false, false, true);
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(db.value());
    drivers::SQLDB = db_.get();
    ASSERT_TRUE(ambry_.Start().ok());
    store_ = std::make_unique<oss::Ambry>("127.0.0.1", ambry_.Port());
    oss::OSSClient = store_.get();
    ASSERT_TRUE(cloud_.Start().ok());
    config::CONFIGS.ZorvCloud.MetaServer = cloud_.Url();
    config::CONFIGS.ZorvCloud.BlockServer = cloud_.Url();
    config::CONFIGS.ZorvCloud.XToken = "transfer-test-token";
    logSink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    logSink_->set_pattern("%l|%v");
    utils::Logger()->sinks().push_back(logSink_);
    utils::Logger()->set_level(spdlog::level::debug);
  }

  void TearDown() override {
    StopManagers();
    auto& sinks = utils::Logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), logSink_), sinks.end());
    cloud_.Stop();
    ambry_.Stop();
  }

  // Managers are stopped before the fakes and the database go.
  virtual void StopManagers() {}

  // Stores the blocks, the block list (indexes from 1) and the metadata, as the storage
  // manager does.
  StoredFile StoreLocal(const std::vector<std::string>& blocks, const std::string& creator = "tester") {
    StoredFile f = Describe(blocks);
    block::FileBlocks list;
    list.FileHash = f.fileHash;
    for (size_t i = 0; i < blocks.size(); ++i) {
      auto b = block::NewBytesBlock(blocks[i]);
      EXPECT_TRUE(b.ok()) << b.message();
      if (!b.ok()) return f;
      auto st = b->SaveToOSS();
      EXPECT_TRUE(st.ok()) << st.message();
      list.Add(static_cast<int64_t>(i + 1), f.blockHashes[i]);
    }
    auto st = list.Save();
    EXPECT_TRUE(st.ok()) << st.message();
    meta::OssFileMeta m = MetaOf(f, creator);
    st = drivers::SQLDB->Insert(m);
    EXPECT_TRUE(st.ok()) << st.message();
    return f;
  }

  // Stores one block locally (oss + oss_block_meta) without a file.
  void StoreBlock(const std::string& bytes) {
    auto b = block::NewBytesBlock(bytes);
    ASSERT_TRUE(b.ok()) << b.message();
    auto st = b->SaveToOSS();
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // The cloud holds the file (its blocks and its metadata) and offers it for download.
  void SeedCloud(const StoredFile& f, bool withBlocks = true) {
    if (withBlocks) {
      for (size_t i = 0; i < f.blocks.size(); ++i) cloud_.PutBlock(f.blockHashes[i], f.blocks[i]);
    }
    testsupport::FakeMetaServer::FileEntry e;
    e.metaJson = MetaJson(MetaOf(f, "cloud"));
    e.blockHashes = f.blockHashes;
    cloud_.PutFile(f.fileHash, e, true);
  }

  std::vector<std::string> Logs() { return logSink_->last_formatted(); }
  bool Logged(const std::string& line) {
    for (const auto& l : Logs()) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  template <class P>
  std::optional<P> ProgressRow(const std::string& fileHash) {
    P p;
    auto st = drivers::SQLDB->SelectOne(p, std::string("select * from ") + std::string(P::kTableName) +
                                               " where fileHash = ?",
                                        fileHash);
    if (!st.ok()) return std::nullopt;
    return p;
  }

  int64_t CountRows(const std::string& sql, const std::string& arg) {
    auto n = drivers::SQLDB->SelectInt(sql, arg);
    EXPECT_TRUE(n.ok()) << n.message();
    return n.ok() ? *n : -1;
  }

  std::unique_ptr<drivers::SqlDb> db_;
  testsupport::FakeAmbry ambry_;
  std::unique_ptr<oss::Ambry> store_;
  testsupport::FakeMetaServer cloud_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> logSink_;
};

}  // namespace filesystem::testing
