#include <unistd.h>
#include "utils/hash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>

#include "testsupport/testutil.h"

namespace utils {
namespace {

using testsupport::RunCapture;
using testsupport::SeededBytes;

// The content hash of `data` as the coreutils tools compute it.
std::string ToolHash(const std::string& data) {
  // Tests run as separate processes in parallel: the file name must be their own.
  std::string path = testing::TempDir() + "/hash_test_input." + std::to_string(getpid()) + ".bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
  }
  std::string sha1 = RunCapture("sha1sum '" + path + "'").substr(0, 40);
  std::string sha256 = RunCapture("sha256sum '" + path + "'").substr(0, 64);
  std::remove(path.c_str());
  return sha1 + sha256;
}

// Hands out its content in reads of the given sizes (cycled), like a socket or pipe.
class SplitBuf : public std::streambuf {
 public:
  SplitBuf(std::string data, std::vector<size_t> sizes) : data_(std::move(data)), sizes_(std::move(sizes)) {}

 protected:
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    size_t n = std::min(sizes_[k_++ % sizes_.size()], data_.size() - pos_);
    char* b = data_.data() + pos_;
    setg(b, b, b + n);
    pos_ += n;
    return traits_type::to_int_type(*b);
  }

 private:
  std::string data_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0, k_ = 0;
};

// Fails (throws inside the stream, which sets badbit) after `good` bytes.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(size_t good) : data_(good, 'x') {}

 protected:
  int_type underflow() override {
    if (!given_) {
      given_ = true;
      setg(data_.data(), data_.data(), data_.data() + data_.size());
      return traits_type::to_int_type(data_[0]);
    }
    throw std::ios_base::failure("device read failed");
  }

 private:
  std::string data_;
  bool given_ = false;
};

TEST(CalcBlockHash, MatchesCoreutils) {
  const std::vector<std::string> inputs = {
      "", "a", "abc", std::string(4096, 'z'), SeededBytes(5000, 1), SeededBytes(4 << 20, 2)};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    std::string h = CalcBlockHash(in);
    EXPECT_EQ(h.size(), kContentHashLength);
    EXPECT_EQ(h, ToolHash(in));
    EXPECT_EQ(h, Sha1Hex(in) + Sha256Hex(in));
  }
}

TEST(CalcBlockHash, EmptyInput) {
  EXPECT_EQ(CalcBlockHash(""),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CalcFileHash, EqualsBlockHashHoweverTheStreamSplits) {
  const std::string data = SeededBytes(5000, 3);
  const std::string want = CalcBlockHash(data);
  const std::vector<std::vector<size_t>> splits = {
      {5000}, {1}, {4096}, {4095, 1}, {4097}, {7, 3000, 13}, {4096, 904}};
  for (const auto& s : splits) {
    SplitBuf buf(data, s);
    std::istream in(&buf);
    auto got = CalcFileHash(in);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, want);
  }
  std::istringstream whole(data);
  EXPECT_EQ(*CalcFileHash(whole), want);
  std::istringstream empty("");
  EXPECT_EQ(*CalcFileHash(empty), CalcBlockHash(""));
}

TEST(CalcFileHash, ReadErrorFails) {
  for (size_t good : {size_t(10), size_t(4096), size_t(5000)}) {
    FailingBuf buf(good);
    std::istream in(&buf);
    auto got = CalcFileHash(in);
    EXPECT_FALSE(got.ok()) << good;
  }
}

TEST(FileHash, UpdateReturnsOwnBlockAndSumCoversAll) {
  const std::string a = SeededBytes(4 << 20, 4), b = SeededBytes(1234, 5), c = "tail";
  FileHash fh = NewFileHash();
  EXPECT_EQ(fh.Sum(), CalcBlockHash(""));
  EXPECT_EQ(fh.Update(a), CalcBlockHash(a));
  EXPECT_EQ(fh.Update(b), CalcBlockHash(b));
  EXPECT_EQ(fh.Sum(), ToolHash(a + b));
  EXPECT_EQ(fh.Sum(), fh.Sum());  // Sum does not end the running state
  EXPECT_EQ(fh.Update(c), CalcBlockHash(c));
  EXPECT_EQ(fh.Sum(), ToolHash(a + b + c));

  FileHash moved = std::move(fh);
  moved.Write("more");
  EXPECT_EQ(moved.Sum(), CalcBlockHash(a + b + c + "more"));
}

TEST(TwoLaneFileHashTest, SameHashAsTheOneLaneRunningHash) {
  std::string data(9 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  for (size_t piece : {size_t(1), size_t(1000), size_t(4194304), size_t(3 << 20)}) {
    utils::FileHash one;
    utils::TwoLaneFileHash two;
    size_t places = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string_view p = std::string_view(data).substr(at, piece);
      one.Write(p);
      EXPECT_EQ(two.Add(p), places++);
      if (piece >= 1000) two.WaitTaken(places - 1);  // from the caller's thread as well
      if (piece == 1 && at > 20000) break;
    }
    EXPECT_EQ(two.Sum(), one.Sum()) << piece;
  }
  utils::TwoLaneFileHash empty;
  EXPECT_EQ(empty.Sum(), utils::CalcBlockHash(""));
}

}  // namespace
}  // namespace utils

// Bytes landing piece by piece in one room, in pieces of every size around the helper's wake-up
// step, hash as the whole does; nothing added is the empty content's hash.
TEST(TwoLaneHash, EqualsBlockHashOfTheWhole) {
  const std::string content = testsupport::SeededBytes((size_t(4) << 20) + 123, 7);
  const std::string want = utils::Sha1Hex(content) + utils::Sha256Hex(content);
  for (size_t piece : {size_t(1) << 10, size_t(256) << 10, (size_t(256) << 10) + 1, size_t(3) << 20}) {
    std::string room;
    room.reserve(content.size());
    utils::TwoLaneHash h(room.data());
    for (size_t at = 0; at < content.size(); at += piece) {
      const size_t n = std::min(piece, content.size() - at);
      room.append(content, at, n);
      h.Add(std::string_view(room.data() + at, n));
    }
    EXPECT_EQ(h.Sum(), want) << "pieces of " << piece;
  }
  std::string empty;
  empty.reserve(16);
  utils::TwoLaneHash none(empty.data());
  EXPECT_EQ(none.Sum(),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// "abc" added in pieces is checked against content hashes written out by hand: its own, with
// one hex digit of the SHA-256 part changed, cut or lengthened, in upper case, or with a SHA-1
// part that is no hex at all. A SHA-1 part that is hex but wrong still matches: only the
// SHA-256 part is checked.
TEST(ContentCheck, MatchesBySha256Part) {
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sha1 + sha256;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string lastDigit = sha1 + sha256;
  lastDigit.back() = 'e';
  std::string firstDigit = sha1 + sha256;
  firstDigit[40] = 'c';
  const struct {
    std::string hash;
    bool matches;
  } cases[] = {
      {sha1 + sha256, true},
      {std::string(40, '0') + sha256, true},
      {lastDigit, false},
      {firstDigit, false},
      {sha1 + sha256.substr(0, 63), false},
      {sha1 + sha256 + "0", false},
      {sha256, false},
      {upper, false},
      {std::string(40, 'x') + sha256, false},
      {"", false},
  };
  utils::ContentCheck check;
  check.Add("a");
  check.Add("");
  check.Add("bc");
  for (const auto& c : cases) EXPECT_EQ(check.Matches(c.hash), c.matches) << c.hash;

  utils::ContentCheck other;
  other.Add("abd");
  EXPECT_FALSE(other.Matches(sha1 + sha256));
  utils::ContentCheck nothing;
  EXPECT_TRUE(nothing.Matches(std::string(40, 'f') +
                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}
