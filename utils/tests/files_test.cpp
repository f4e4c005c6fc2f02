/*
 * Runs the file helpers against the real file system, each fixture test in its own directory under
 * /tmp that is removed afterwards. WriteFile is fed by StepReader, which sets the size of the
 * pieces, can fail at the end and records the largest request. Its result is checked twice,
 * through a separate stream on the path and through the file object it returns.
 */
#include "utils/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/zorv-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, ExistsAndIsDir) {
  // The temporary stream is destroyed at the end of the statement, so the file is closed before
  // the lookups.
  std::ofstream(dir_ + "/f") << "x";
  struct Case {
    std::string path;
    bool exists, isDir, existsErr, isDirErr;
  };
  // A missing path is a plain "no" for IsFileOrDirExists but an error for IsDir.
  const Case cases[] = {
      {dir_ + "/missing", false, false, false, true},
      {dir_, true, true, false, false},
      {dir_ + "/f", true, false, false, false},
      {dir_ + "/f/below", true, false, true, true},  // ENOTDIR: not a plain "missing"
  };
  for (const Case& c : cases) {
    auto [exists, err] = utils::IsFileOrDirExists(c.path);
    EXPECT_EQ(exists, c.exists) << c.path;
    EXPECT_EQ(!err.ok(), c.existsErr) << c.path << " " << err.message();
    auto [isDir, derr] = utils::IsDir(c.path);
    EXPECT_EQ(isDir, c.isDir) << c.path;
    EXPECT_EQ(!derr.ok(), c.isDirErr) << c.path;
  }
}

// Hands out the data in pieces of at most `step` bytes, then maybe fails.
class StepReader : public utils::Reader {
 public:
  StepReader(std::string data, size_t step, bool failAtEnd)
      : data_(std::move(data)), step_(step), fail_(failAtEnd) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    ++reads_;
    maxAsked_ = std::max(maxAsked_, n);
    // The failure comes only after all data has been handed out, so the caller already holds good
    // bytes when it happens.
    if (pos_ == data_.size()) {
      if (fail_) return utils::Status::Error("source broke");
      return size_t(0);
    }
    // The smallest of the request, the step and the rest wins: "hello, world" in steps of 3 takes
    // four reads. A step of 1 << 30 leaves the choice to the caller's buffer.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t maxAsked_ = 0;
  int reads_ = 0;

 private:
  std::string data_;
  size_t step_, pos_ = 0;
  bool fail_;
};

TEST_F(Files, WriteFileTable) {
  // A little over two 4 MiB buffers, so the last piece is a partial one. The pattern repeats every
  // 251 bytes, which does not divide the buffer size, so swapped or repeated buffers would change
  // the content.
  std::string big(9 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  struct Case {
    const char* name;
    std::string data;
    size_t step;
    bool fail;
  };
  const Case cases[] = {
      {"empty", "", 1, false},
      {"small pieces", "hello, world", 3, false},
      {"larger than the buffer", big, 1 << 30, false},
      {"failing source", "partial", 100, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/out";
    // Longer than the three short inputs, so a missing truncation would leave a visible tail.
    std::ofstream(path) << "old content that must be truncated away";
    StepReader r(c.data, c.step, c.fail);
    auto f = utils::WriteFile(path, r);
    EXPECT_EQ(r.maxAsked_, 4u * 1024 * 1024) << c.name;
    // Read while the returned file is still open, so the bytes must have reached the file by the
    // time WriteFile returns.
    std::ifstream in(path, std::ios::binary);
    std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, c.data) << c.name;  // a failure keeps what was written
    if (c.fail) {
      ASSERT_FALSE(f.ok()) << c.name;
      EXPECT_EQ(f.message(), "source broke");
      continue;
    }
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.message();
    auto back = utils::ReadAll(**f);  // returned open for reading, from the start
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.data) << c.name;
    EXPECT_TRUE((*f)->Close().ok());
  }
}

TEST_F(Files, WriteFileFromIStreamAndBadPath) {
  std::istringstream in("stream text");
  auto f = utils::WriteFile(dir_ + "/s.txt", in);
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_EQ(*utils::ReadAll(**f), "stream text");
  std::istringstream in2("x");
  // The parent directory is missing, and WriteFile reports that instead of creating it.
  EXPECT_FALSE(utils::WriteFile(dir_ + "/no/such/dir/x", in2).ok());
}

TEST(GetParentDirectory, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The result is the text before the last slash, so "dir/" gives "dir", and a name without a
  // slash gives an empty string.
  const Case cases[] = {
      {"a/b/c.ini", "a/b"},
      {"/abs/file", "/abs"},
      {"../management/packages/app/配置/设置.ini", "../management/packages/app/配置"},
      {"dir/", "dir"},
      {"noslash", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::GetParentDirectory(c.in), c.out) << c.in;
}

TEST_F(Files, MkdirAllMakesParentsWith0755) {
  // The process mask would otherwise clear bits of 0755; a mask of 077, for instance, would leave
  // 0700. It is restored before the first ASSERT, which could leave the test early.
  mode_t old = umask(0);
  auto s = utils::MkdirAll(dir_ + "/a//b/c/", 0755);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(utils::MkdirAll(dir_ + "/a/b").ok());  // existing is fine
  std::ofstream(dir_ + "/file") << "x";
  // A regular file stands where a parent directory is needed, so this must fail.
  EXPECT_FALSE(utils::MkdirAll(dir_ + "/file/sub").ok());
}

}  // namespace
