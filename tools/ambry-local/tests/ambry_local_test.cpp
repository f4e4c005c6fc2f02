// The Ambry driver against the real ambry-local program: what it stores survives a restart.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drivers/oss/ambry.h"
#include "testsupport/testutil.h"

namespace {

// The real program on `port`, keeping its blobs in `dir`.
class AmbryLocal : public testsupport::ChildProgram {
 public:
  AmbryLocal(const std::string& dir, int port)
      : ChildProgram({ZORV_BINARY_DIR "/tools/ambry-local/ambry-local", "--port", std::to_string(port), "--dir",
                      dir}) {}
};

int FreePort() {
  // Bind port 0 through the server itself would be nicer; the blob server prints its port,
  // but a fixed free port keeps the restart on the same address.
  for (int port = 20000 + (getpid() % 20000);; ++port) {
    std::string cmd = "python3 -c 'import socket,sys; s=socket.socket(); s.bind((\"127.0.0.1\"," +
                      std::to_string(port) + "))' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) return port;
  }
}

bool WaitHealthy(oss::Ambry& a) {
  for (int i = 0; i < 100; ++i) {
    if (a.HealthCheck()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(AmbryLocal, StoresReadsDescribesDeletesAndKeepsBlobsAcrossRestart) {
  char tmpl[] = "/tmp/ambry-local-test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int port = FreePort();
  oss::Ambry store("127.0.0.1", port);
  std::string block(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 % 251);

  std::string id;
  {
    AmbryLocal server(dir, port);
    ASSERT_TRUE(WaitHealthy(store));
    oss::UserMeta extra{{"name", "a.bin"}};
    auto r = store.PostFileBlock(block, extra);
    ASSERT_TRUE(r.ok()) << r.message();
    id = *r;
    auto got = store.GetFile(id);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, block);
  }
  {
    AmbryLocal server(dir, port);
    ASSERT_TRUE(WaitHealthy(store));
    auto got = store.GetFile(id);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, block);
    auto info = store.GetFileInfo(id);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->BlobSize, int64_t(block.size()));
    EXPECT_EQ(info->ServiceId, "ZorvServer");
    auto um = store.GetFileUserMeta(id);
    ASSERT_TRUE(um.ok()) << um.message();
    bool named = false;
    for (const auto& [k, v] : *um) named = named || v == "a.bin";
    EXPECT_TRUE(named);
    EXPECT_TRUE(store.Delete(id).ok());
    EXPECT_FALSE(store.Delete(id).ok());
    EXPECT_FALSE(store.GetFile(id).ok());
    EXPECT_FALSE(store.GetFile("../../etc/passwd").ok());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
