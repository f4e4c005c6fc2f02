/*
 * Packs and unpacks real files through utils::Compress and utils::DeCompress and reads the
 * archives back with libzip directly, so neither function is judged only by the other. The fixture
 * gives each of its tests a new temporary folder and removes it afterwards. Folder contents are
 * compared as maps from relative path to bytes, and archives with unusual entry names are built by
 * hand. The last test checks the path rule utils::EntryStaysInside on strings alone, without
 * touching the disk.
 */
#include "utils/zip.h"

#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // the caller goes on. Zero bytes in `data` are written like others.
  std::ofstream(p, std::ios::binary) << data;
}

// Every regular file below `root`, relative path -> content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Folders add nothing to the map, so two trees that differ only in empty folders compare equal.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
  return out;
}

struct EntryInfo {
  std::string name;
  uint16_t method;
  uint64_t size;
  time_t mtime;
  uint32_t mode;
};

std::vector<EntryInfo> Entries(const std::string& zipPath) {
  std::vector<EntryInfo> out;
  int err = 0;
  zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << "cannot open " << zipPath << " err " << err;
  // A fatal assertion needs a function returning void, hence the non-fatal check above and this
  // explicit return.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    zip_uint8_t opsys;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &opsys, &attr);
    // On Unix the upper 16 bits of the external attributes hold st_mode: 0100640 << 16 comes back
    // as 0100640. The name is copied because libzip's string goes away with the archive.
    out.push_back({st.name, st.comp_method, st.size, st.mtime, attr >> 16});
  }
  zip_discard(z);
  return out;
}

// Builds an archive whose entries have the given names and contents (hostile ones too).
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (auto& [name, data] : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // `entries` must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name << ": " << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0);
}

class Zip : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zorv-zip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }
  fs::path tmp_;
};

TEST_F(Zip, NestedFolderRoundTrip) {
  std::string appx(300000, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, zero
  // included; i = 37 gives 259 % 256 = 3.
  for (size_t i = 0; i < appx.size(); ++i) appx[i] = char(i * 7 % 256);
  const fs::path src = tmp_ / "src" / "pkg";
  Write(src / "a.appx", appx);
  // The length 12 counts the embedded zero byte; without it the string would end after "binary".
  Write(src / "sub" / "b.dat", std::string("binary\0data\n", 12));
  Write(src / "sub" / "说明 文件.txt", "non-ASCII name");
  Write(src / "empty.bin", "");
  fs::create_directories(src / "emptydir");
  chmod((src / "a.appx").c_str(), 0640);
  // ZIP's basic time field counts in steps of two seconds, so an even second can come back
  // exactly.
  struct utimbuf times {1600000000, 1600000000};
  utime((src / "sub" / "b.dat").c_str(), &times);

  const std::string archive = (tmp_ / "pkg.zip").string();
  auto s = utils::Compress({src.string()}, archive);
  ASSERT_TRUE(s.ok()) << s.message();

  std::set<std::string> names;
  for (const EntryInfo& e : Entries(archive)) {
    names.insert(e.name);
    EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;
    if (e.name == "/pkg/a.appx") {
      EXPECT_EQ(e.size, appx.size());
      EXPECT_EQ(e.mode & 0777, 0640u);
    }
    if (e.name == "/pkg/sub/b.dat") { EXPECT_EQ(e.mtime, 1600000000); }
  }
  EXPECT_EQ(names, (std::set<std::string>{"/pkg/a.appx", "/pkg/sub/b.dat",
                                          "/pkg/sub/说明 文件.txt", "/pkg/empty.bin"}))
      << "folders must get no entries of their own";

  // Device management passes a folder with a trailing "/" and ".." in it.
  const std::string dest = (tmp_ / "x").string() + "/../packages/";
  s = utils::DeCompress(archive, dest);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Tree(tmp_ / "packages" / "pkg"), Tree(src));
  struct stat st;
  // The archive holds no entry for "sub", so unpacking has to create it with a mode that lets its
  // owner enter and write.
  ASSERT_EQ(stat((tmp_ / "packages" / "pkg" / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(Zip, SingleFileIntoFolderWithoutSlash) {
  Write(tmp_ / "x.txt", "just x");
  const std::string archive = (tmp_ / "one.zip").string();
  ASSERT_TRUE(utils::Compress({(tmp_ / "x.txt").string()}, archive).ok());
  auto e = Entries(archive);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "/x.txt");
  EXPECT_EQ(e[0].method, ZIP_CM_STORE);
  auto s = utils::DeCompress(archive, (tmp_ / "out").string());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadFile(tmp_ / "out" / "x.txt"), "just x");
}

TEST_F(Zip, CompressFailures) {
  Write(tmp_ / "a.txt", "first");
  const std::string archive = (tmp_ / "part.zip").string();
  auto s = utils::Compress({(tmp_ / "a.txt").string(), (tmp_ / "missing").string()}, archive);
  EXPECT_FALSE(s.ok());
  auto e = Entries(archive);  // the entry before the failure stays readable
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "/a.txt");
  // The folder "no" is absent, so the archive itself cannot be created there.
  EXPECT_FALSE(utils::Compress({(tmp_ / "a.txt").string()}, (tmp_ / "no" / "dir.zip").string()).ok());
}

TEST_F(Zip, HostileEntriesRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> written;  // below dest
  };
  const Case cases[] = {
      {"climbs two", {{"/../../x", "evil"}}, {}},
      {"climbs through a folder", {{"/a/../../x", "evil"}}, {}},
      {"good entry then hostile", {{"/ok.txt", "fine"}, {"/a/../../../x", "evil"}}, {"ok.txt"}},
      {"sibling sharing a prefix", {{"/../outx/x", "evil"}}, {}},
      {"dot-dot inside stays", {{"/a/../b/x", "fine"}}, {"b/x"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(tmp_ / "w");
    // Two spare levels keep escapes within reach of the scan below: from w/l1/l2/out, "/../../x"
    // would land in w/l1/x and "/a/../../../x" there too.
    const fs::path root = tmp_ / "w" / "l1" / "l2";
    fs::create_directories(root);
    const std::string archive = (tmp_ / "hostile.zip").string();
    MakeZip(archive, c.entries);
    const std::string dest = (root / "out").string() + "/";
    auto s = utils::DeCompress(archive, dest);
    // Each accepted entry yields one file, so fewer files than entries means that one was refused:
    // 1 < 2 for "good entry then hostile", 1 = 1 for "dot-dot inside stays".
    bool wantFail = c.written.size() < c.entries.size();
    EXPECT_EQ(!s.ok(), wantFail) << c.name << ": " << s.message();
    // Nothing anywhere below tmp/w except what the good entries wrote into dest.
    std::set<std::string> all;
    // Paths are taken relative to "out", so an escaped file would show up as "../x" and break the
    // comparison.
    for (auto& e : fs::recursive_directory_iterator(tmp_ / "w"))
      if (e.is_regular_file()) all.insert(fs::relative(e.path(), root / "out").string());
    EXPECT_EQ(all, std::set<std::string>(c.written.begin(), c.written.end())) << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
}

TEST_F(Zip, FolderEntryFails) {
  const std::string archive = (tmp_ / "dir.zip").string();
  // A name ending in "/" marks a folder in ZIP archives.
  MakeZip(archive, {{"/d/", ""}});
  EXPECT_FALSE(utils::DeCompress(archive, (tmp_ / "out").string()).ok());
  EXPECT_FALSE(utils::DeCompress((tmp_ / "none.zip").string(), (tmp_ / "out").string()).ok());
}

TEST(EntryStaysInside, Table) {
  struct Case {
    const char* dest;
    const char* name;
    bool inside;
  };
  // Destination and name are judged as joined text with no separator added: "" + "/etc/passwd" is
  // an absolute path and so outside. A path may leave the destination and return, as
  // "/../packages/pkg/a" does, and the destination itself counts as inside.
  const Case cases[] = {
      {"../management/packages/", "/pkg/a.appx", true},
      {"../management/packages/", "/../packages/pkg/a", true},
      {"../management/packages/", "/../../x", false},
      {"../management/packages/", "/a/../../x", false},
      {"out", "/x.txt", true},
      {"out", "x/y", false},  // "outx/y": a string-prefix test would let it through
      {"/srv/out/", "/../outx/y", false},
      {"/srv/out/", "/./a/./b", true},
      {"..", "/../x", false},
      {"/srv/out", "/", true},
      {"", "/etc/passwd", false},
      {"", "rel.txt", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utils::EntryStaysInside(c.dest, c.name), c.inside) << c.dest << " + " << c.name;
}

}  // namespace
