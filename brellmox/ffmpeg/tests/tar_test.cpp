/*
 * Exercises tarFiles, which packs the matching files of a folder into a tar, and PushHLSToLocal,
 * which unpacks such a tar into the sub-folder of its set. The tests build their input in scratch
 * folders and then look at results, tar entries, file contents and folder listings, so a leftover
 * or wrongly removed file shows up too. The unpacking tests share a fixture that creates the
 * sub-folder first, since unpacking does not.
 */
#include "brellmox/ffmpeg/tar.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/tests/testutil.h"

namespace {

using namespace ffmpeg;
using namespace brellmoxtest;
using V = std::vector<std::string>;

TEST(BrellmoxTarFilesTest, PacksLiterallyInOrderAndRemoves) {
  ScratchDir d;
  // The files are created out of order and include near misses: P.ts.bak has the prefix but
  // another ending, while Q1.ts and *1.ts lack the prefix.
  for (std::string n : {"P.m3u8", "P2.ts", "P1.ts", "P10.ts", "Q1.ts", "P.ts.bak", "*1.ts"})
    WriteFile(d / n, "data-" + n);
  ::chmod((d / "P1.ts").c_str(), 0640);
  auto r = tarFiles(d.path(), {FileMatch{"P.m3u8", "", false}, FileMatch{"P", ".ts", true}}, "hls",
                    false, "P");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, d / "P_hls.tar");
  auto entries = ReadTar(*r);
  V names;
  for (auto& e : entries) names.push_back(e.name);
  // Matches are packed in the order they are passed, so the playlist comes first. Names within one
  // match are sorted by character: P10.ts precedes P2.ts because '1' is less than '2'.
  EXPECT_EQ(names, (V{"P.m3u8", "P1.ts", "P10.ts", "P2.ts"}));
  EXPECT_EQ(entries[1].content, "data-P1.ts");
  // The packed originals are gone because keepOriginal is false; files that matched nothing stay
  // beside the new tar.
  EXPECT_EQ(ListNames(d.path()), (V{"*1.ts", "P.ts.bak", "P_hls.tar", "Q1.ts"}));
}

TEST(BrellmoxTarFilesTest, GlobCharactersInPrefixMatchOnlyThemselves) {
  ScratchDir d;
  for (std::string n : {"a1.ts", "b.m3u8", "[ab]1.ts", "*.m3u8", "*1.ts"}) WriteFile(d / n, n);
  // As a glob, "*" would also take in a1.ts and b.m3u8; as a literal prefix it fits only names
  // that start with an asterisk.
  auto r = tarFiles(d.path(), {FileMatch{"*.m3u8", "", false}, FileMatch{"*", ".ts", true}}, "hls",
                    false, "*");
  ASSERT_TRUE(r.ok()) << r.message();
  V names;
  for (auto& e : ReadTar(*r)) names.push_back(e.name);
  EXPECT_EQ(names, (V{"*.m3u8", "*1.ts"}));
  EXPECT_EQ(ListNames(d.path()), (V{"*_hls.tar", "[ab]1.ts", "a1.ts", "b.m3u8"}));
}

TEST(BrellmoxTarFilesTest, LongNamesAndEmptyTar) {
  ScratchDir d;
  // The entry name of 154 characters exceeds the 100-byte name field of a classic tar header, so
  // it needs an extended header to come back whole.
  std::string longName(150, 'x');
  WriteFile(d / (longName + "1.ts"), "seg");
  auto r = tarFiles(d.path(), {FileMatch{longName, ".ts", true}}, "hls", true, longName);
  ASSERT_TRUE(r.ok()) << r.message();
  auto entries = ReadTar(*r);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, longName + "1.ts");
  EXPECT_TRUE(std::filesystem::exists(d / (longName + "1.ts")));  // keepOriginal
  // The tar is padded to whole records, as tar readers expect.
  EXPECT_EQ(std::filesystem::file_size(*r) % 512, 0u);
  EXPECT_EQ(Sh("tar -tf '" + *r + "' >/dev/null"), 0);

  // Matching nothing is not an error: the call succeeds and still leaves a tar file, from which no
  // entries are read.
  auto empty = tarFiles(d.path(), {FileMatch{"nothing", ".jpg", true}}, "screenshots", false, "nothing");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(ReadTar(*empty).empty());
  EXPECT_TRUE(std::filesystem::exists(*empty));
}

TEST(BrellmoxTarFilesTest, FailureKeepsFiles) {
  ScratchDir d;
  WriteFile(d / "P1.ts", "x");
  std::filesystem::create_directory(d / "P_hls.tar");  // the tar cannot be created
  auto r = tarFiles(d.path(), {FileMatch{"P", ".ts", true}}, "hls", false, "P");
  EXPECT_FALSE(r.ok());
  // Originals may go only after the tar has been written, so a failed call must leave the segment
  // in place.
  EXPECT_TRUE(std::filesystem::exists(d / "P1.ts"));
  auto missing = tarFiles(d / "nope", {FileMatch{"P", ".ts", true}}, "hls", false, "P");
  EXPECT_FALSE(missing.ok());
}

class BrellmoxUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sub = CalHLSSecondaryPath("set");
    std::filesystem::create_directory(hls / sub);
  }
  std::string Target(const std::string& n) { return hls / sub + "/" + n; }
  ScratchDir hls, work;
  std::string sub;
};

TEST_F(BrellmoxUnpackTest, UnpacksSetSkippingOtherEntries) {
  std::string tar = work / "set_hls.tar";
  // The folder and the link end in .ts, so they have to be skipped by entry type, whereas set.txt
  // is skipped by its ending.
  MakeTar(tar, {{"set1.ts", "one"},
                {"set.txt", "ignored"},
                {"setdir.ts", "", AE_IFDIR},
                {"setlink.ts", "", AE_IFLNK},
                {"set.m3u8", "old playlist"},
                {"set2.ts", "two"},
                {"set.m3u8", "#EXTM3U\nset1.ts\nset2.ts\n"}});
  ASSERT_TRUE(PushHLSToLocal(hls.path(), tar).ok());
  EXPECT_EQ(ListNames(hls / sub), (V{"set.m3u8", "set1.ts", "set2.ts"}));
  EXPECT_EQ(ReadFile(Target("set.m3u8")), "#EXTM3U\nset1.ts\nset2.ts\n");  // the later playlist
  EXPECT_EQ(ReadFile(Target("set2.ts")), "two");
  struct stat st {};
  ::stat(Target("set1.ts").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BrellmoxUnpackTest, ReplacesEarlierCopyExactly) {
  // The old file has 1000 bytes and the new one 5, so a target overwritten without truncation
  // would show a tail of the old content.
  WriteFile(Target("set1.ts"), std::string(1000, 'L'));
  WriteFile(Target("set.m3u8"), "old");
  std::string tar = work / "set_hls.tar";
  MakeTar(tar, {{"set1.ts", "short"}, {"set.m3u8", "new"}});
  ASSERT_TRUE(PushHLSToLocal(hls.path(), tar).ok());
  EXPECT_EQ(ReadFile(Target("set1.ts")), "short");
  EXPECT_EQ(ReadFile(Target("set.m3u8")), "new");
}

TEST_F(BrellmoxUnpackTest, FailuresLeaveNothingAndKeepEarlierCopy) {
  WriteFile(Target("set1.ts"), "earlier");
  WriteFile(Target("set.m3u8"), "earlier playlist");
  // Each case starts with a good set1.ts, so the failure comes after an entry that could already
  // have replaced the earlier copy.
  struct Case {
    std::vector<TarEntry> entries;
    std::string err;
  } cases[] = {
      {{{"set1.ts", "new"}, {"other2.ts", "x"}, {"set.m3u8", "p"}},
       "entry 'other2.ts' in tar does not match prefix 'set'"},
      {{{"set1.ts", "new"}, {"set/../../x.ts", "x"}, {"set.m3u8", "p"}},
       "entry 'set/../../x.ts' in tar does not match prefix 'set'"},
      {{{"set1.ts", "new"}, {"set\\x.ts", "x"}, {"set.m3u8", "p"}},
       "entry 'set\\x.ts' in tar does not match prefix 'set'"},
      {{{"set1.ts", "new"}, {"set2.ts", "new"}}, "bad .m3u8 found in the tar file "},
      {{{"set1.ts", "new"}, {"set.m3u8", ""}}, "bad .m3u8 found in the tar file "},
  };
  for (const auto& c : cases) {
    std::string tar = work / "set_hls.tar";
    MakeTar(tar, c.entries);
    utils::Status st = PushHLSToLocal(hls.path(), tar);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().substr(0, c.err.size()), c.err);
    EXPECT_EQ(ListNames(hls / sub), (V{"set.m3u8", "set1.ts"})) << c.err;
    EXPECT_EQ(ReadFile(Target("set1.ts")), "earlier");
    EXPECT_EQ(ReadFile(Target("set.m3u8")), "earlier playlist");
  }
}

TEST_F(BrellmoxUnpackTest, EmptyPrefixAndMissingFolder) {
  std::string tar = work / "_hls.tar";
  // Without "_hls.tar" this name leaves an empty prefix, which would fit every entry, so the call
  // has to fail.
  MakeTar(tar, {{"1.ts", "x"}, {".m3u8", "p"}});
  EXPECT_FALSE(PushHLSToLocal(hls.path(), tar).ok());
  // The sub-folder of the set is never created by the unpacking.
  std::string other = work / "zzz_hls.tar";
  MakeTar(other, {{"zzz1.ts", "x"}, {"zzz.m3u8", "p"}});
  ScratchDir bare;
  EXPECT_FALSE(PushHLSToLocal(bare.path(), other).ok());
  EXPECT_TRUE(ListNames(bare.path()).empty());
  EXPECT_FALSE(PushHLSToLocal(hls.path(), work / "missing_hls.tar").ok());
}

}  // namespace
