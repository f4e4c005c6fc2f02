// A process killed with SIGKILL in the middle of an upload, started again and given the same
// file, sends only the blocks that the cloud still lacks and finishes with the same content.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/tests/transfer_fixture.h"

extern char** environ;

namespace filesystem {
namespace {

using filesystem::testing::RandomBytes;
using filesystem::testing::WaitFor;

class UploadRestartTest : public filesystem::testing::TransferTest {
 protected:
  pid_t Spawn(const std::string& fileHash) {
    std::string exe = ZORV_UPLOAD_CHILD;
    std::string url = cloud_.Url(), port = std::to_string(ambry_.Port());
    std::vector<char*> argv = {exe.data(), url.data(), port.data(), const_cast<char*>(fileHash.c_str()),
                               nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0) << "spawn " << exe;
    return rc == 0 ? pid : -1;
  }

  // Waits for the child's end (at most `timeout`); its wait status, or -1 on a time-out (the
  // child is then killed).
  static int WaitChild(pid_t pid, std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
};

TEST_F(UploadRestartTest, KilledMidUploadThenRestartedSendsOnlyWhatIsMissing) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back(RandomBytes(50000));
  auto f = StoreLocal(blocks);
  // Slow block sends, so that the first process is killed with some blocks sent and some not.
  cloud_.SetPathDelay("/blockServer/upload", std::chrono::milliseconds(250));

  pid_t first = Spawn(f.fileHash);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return cloud_.Uploaded().size() >= 3; }, std::chrono::seconds(20)));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  int status = WaitChild(first, std::chrono::seconds(10));
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Sends that were under way when the process died finish on the cloud's side (or not).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  cloud_.SetPathDelay("/blockServer/upload", std::chrono::milliseconds(0));

  std::set<std::string> held;
  for (const auto& h : f.blockHashes) {
    if (cloud_.HasBlock(h)) held.insert(h);
  }
  ASSERT_GE(held.size(), 3u);
  ASSERT_LT(held.size(), f.blockHashes.size()) << "the first process was not stopped mid-upload";
  EXPECT_FALSE(cloud_.HasFile(f.fileHash));
  cloud_.ClearRecords();

  pid_t second = Spawn(f.fileHash);
  ASSERT_GT(second, 0);
  status = WaitChild(second, std::chrono::seconds(30));
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> expected;
  for (const auto& h : f.blockHashes) {
    if (!held.count(h)) expected.push_back(h);
  }
  EXPECT_THAT(cloud_.Uploaded(), ::testing::UnorderedElementsAreArray(expected));
  auto e = cloud_.GetFile(f.fileHash);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->blockHashes, f.blockHashes);
  utils::FileHash fh;
  for (const auto& h : e->blockHashes) {
    auto b = cloud_.GetBlock(h);
    ASSERT_TRUE(b.has_value());
    fh.Update(*b);
  }
  EXPECT_EQ(fh.Sum(), f.fileHash);
}

}  // namespace
}  // namespace filesystem
