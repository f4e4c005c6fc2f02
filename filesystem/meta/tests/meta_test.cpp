// File types, file metadata, tags and the journal against the test MariaDB, the fake Ambry
// and the fake cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "filesystem/block/block.h"
#include "filesystem/block/store.h"
#include "filesystem/block/tests/fixture.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/meta/filetype.h"
#include "filesystem/meta/journal.h"
#include "filesystem/meta/tag.h"
#include "utils/hash.h"

namespace meta {
namespace {

using blocktest::RandomBytes;
using testsupport::Envelope;
using ::testing::HasSubstr;

// Twelve hex digits drawn from random bytes. Put into paths, hashes and ids, they keep a test's
// rows apart from others in the shared tables.
std::string Token() {
  std::string r = utils::Sha1Hex(RandomBytes(16)).substr(0, 12);
  return r;
}

// Covers both outcomes of the lookup. "..Mp4" loses its dots and case and is found; "." and ""
// both normalise to nothing and get the defaults, as does ".heic", which the table lacks.
TEST(FileTypeTest, CategoriesAndTypes) {
  struct Case {
    const char* ext;
    const char* category;
    const char* type;
  };
  const Case cases[] = {
      {".mp4", "VIDEO", "MP4"}, {"mp4", "VIDEO", "MP4"},   {"..Mp4", "VIDEO", "MP4"},
      {"", "OTHER", "UNKNOWN"}, {".heic", "OTHER", "UNKNOWN"}, {".tif", "PHOTO", "TIF"},
      {".ogg", "VIDEO", "OGG"}, {".wps", "DOCUMENTS", "WPS"}, {".FLAC", "AUDIO", "FLAC"},
      {".", "OTHER", "UNKNOWN"}, {".3g2", "VIDEO", "3G2"},   {".docm", "DOCUMENTS", "DOCM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IFileType.getCategory(c.ext), c.category) << c.ext;
    EXPECT_EQ(IFileType.getFileType(c.ext), c.type) << c.ext;
  }
  int audio = 0, video = 0, photo = 0, docs = 0;
  for (const auto& [ext, cat] : FileType::Entries()) {
    // Each comparison adds 0 or 1. The four totals make 11 + 21 + 27 + 17 = 76, the size of the
    // table, so a misspelt category would show as a missing row.
    audio += cat == "AUDIO";
    video += cat == "VIDEO";
    photo += cat == "PHOTO";
    docs += cat == "DOCUMENTS";
  }
  EXPECT_EQ(audio, 11);
  EXPECT_EQ(video, 21);
  EXPECT_EQ(photo, 27);
  EXPECT_EQ(docs, 17);
}

// Traces New for paths with and without outer slashes. "archive.tar.gz" keeps just ".gz", since
// the last dot decides. Three blanks make a folder, yet stay in the name and path as given.
TEST(JournalNewTest, PathsDepthsAndExtensions) {
  struct Case {
    std::string name, path;
    std::string filePath;
    int64_t depth;
    bool dir;
    std::string ext, category, type;
  };
  const Case cases[] = {
      {"talk.MP4", "root/lecture", "/root/lecture/talk.MP4", 3, false, ".MP4", "VIDEO", "MP4"},
      {"", "", "/", 1, true, "", "OTHER", "UNKNOWN"},
      {"   ", "", "/   ", 1, true, "", "OTHER", "UNKNOWN"},
      {"archive.tar.gz", "/a/", "/a/archive.tar.gz", 2, false, ".gz", "OTHER", "UNKNOWN"},
      {"README", "/a/b/c", "/a/b/c/README", 4, false, "", "OTHER", "UNKNOWN"},
      {"x.png", "/", "/x.png", 2, false, ".png", "PHOTO", "PNG"},
      {"dir.v2\\notes", "/d/", "/d/dir.v2\\notes", 2, false, "", "OTHER", "UNKNOWN"},
      {"sub/pic.JPG", "/d/", "/d/sub/pic.JPG", 2, false, ".JPG", "PHOTO", "JPG"},
      {"", "/root/apps/", "/root/apps/", 2, true, "", "OTHER", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    BizFileJournal j;
    j.New(c.name, "hash", "owner", c.path);
    EXPECT_EQ(j.FilePath, c.filePath) << c.name << "|" << c.path;
    EXPECT_EQ(j.PathDepth, c.depth) << c.name << "|" << c.path;
    EXPECT_EQ(j.IsDirectory, c.dir) << c.name << "|" << c.path;
    EXPECT_EQ(j.FileExtension, c.ext) << c.name;
    EXPECT_EQ(j.FileCategory, c.category) << c.name;
    EXPECT_EQ(j.FileType, c.type) << c.name;
    EXPECT_EQ(j.FileName, c.name);
    EXPECT_EQ(j.FileHash, "hash");
    EXPECT_EQ(j.OwnerId, "owner");
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(j.FileId.size(), 36u);
    // A lower bound in Unix seconds, September 2020, which an unset field would miss.
    EXPECT_GT(j.CreateTime, 1600000000);
    // New takes both times from a single reading of the clock, so they agree even when a second
    // passes during the call.
    EXPECT_EQ(j.CreateTime, j.LastModifyTime);
  }
}

TEST(JournalNewTest, ToJsonKeysInOrderAndHtmlAsIs) {
  BizFileJournal j;
  j.FileId = "id";
  j.FileName = "a<b>&c";
  j.PathDepth = 2;
  EXPECT_EQ(j.ToJson(),
            R"({"fileId":"id","fileName":"a<b>&c","filePath":"","pathDepth":2,"isDirectory":false,"ownerId":"",)"
            R"("fileExtension":"","fileCategory":"","fileType":"","fileHash":"","createTime":0,"lastModifyTime":0})");
}

TEST(PrefixPatternTest, WildcardsAreLiteral) {
  EXPECT_EQ(PrefixPattern("/a_b/"), "/a!_b/%");
  // "%" becomes "!%", "!" becomes "!!", and the last "%" is the wildcard added at the end.
  EXPECT_EQ(PrefixPattern("100%!"), "100!%!!%");
  EXPECT_EQ(PrefixPattern(""), "%");
}

// Puts each path under a folder named by the token. GoogleTest builds a new fixture object for
// each test, so each test has its own folder and can count rows exactly.
class MetaEnv : public blocktest::StoreEnv {
 protected:
  std::string tok = Token();
  // The token folder adds one level, so a depth here is one more than name and path suggest.
  // Nothing is written until the caller inserts the entry.
  BizFileJournal Entry(const std::string& name, const std::string& path, const std::string& hash = "h") {
    BizFileJournal j;
    j.New(name, hash, "01", "/" + tok + path);
    return j;
  }
  // After a failed query the result is -1, which no expected count equals, so the caller's
  // comparison fails too.
  int64_t CountPrefix(const std::string& prefix) {
    auto n = drivers::SQLDB->SelectInt("select count(*) from biz_file_journal where filePath like ? escape '!'",
                                       PrefixPattern("/" + tok + prefix));
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
};

TEST_F(MetaEnv, InsertGetAndTheSamePathTwice) {
  BizFileJournal j = Entry("talk.MP4", "/root/lecture");
  ASSERT_TRUE(j.Insert().ok());
  BizFileJournal again = Entry("talk.MP4", "/root/lecture");
  // The second entry has a new FileId from New, so it is refused for its path alone.
  EXPECT_EQ(again.Insert().message(), "StorageFile name exists.");
  EXPECT_EQ(CountPrefix("/root/"), 1);

  BizFileJournal got;
  got.FileId = j.FileId;
  ASSERT_TRUE(got.Get().ok());
  EXPECT_EQ(got.FilePath, j.FilePath);
  // The levels are the token, "root", "lecture" and the name.
  EXPECT_EQ(got.PathDepth, 4);
  EXPECT_EQ(got.FileCategory, "VIDEO");
  // Comparing the JSON texts checks all twelve columns in one step.
  EXPECT_EQ(got.ToJson(), j.ToJson());

  BizFileJournal byName;
  byName.FileName = "talk.MP4";
  // Other tests do not use this name with our token, but names repeat across paths: the one
  // row here is ours only when unique, so look for a name of our own.
  BizFileJournal own = Entry(tok + ".bin", "/x");
  ASSERT_TRUE(own.Insert().ok());
  byName.FileName = tok + ".bin";
  ASSERT_TRUE(byName.GetByFileName().ok());
  EXPECT_EQ(byName.FileId, own.FileId);
  BizFileJournal twin = Entry(tok + ".bin", "/y");
  // The same name in another folder is allowed, as just the path must be unique. GetByFileName
  // then finds two rows and must fail.
  ASSERT_TRUE(twin.Insert().ok());
  EXPECT_THAT(byName.GetByFileName().message(), HasSubstr("multiple rows"));
}

// Eight threads insert the same path under different ids. One must win and the other seven must
// get the name error, whichever order they run in.
TEST_F(MetaEnv, ConcurrentInsertsOfOnePathLeaveOneRow) {
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      BizFileJournal j = Entry("same.txt", "/race");
      utils::Status s = j.Insert();
      // A failure with another message raises neither counter, so the totals 1 and 7 also show
      // that no other error occurred.
      if (s.ok()) ++ok;
      else if (s.message() == "StorageFile name exists.") ++exists;
    });
  // Joining before the counters are read makes the totals final.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  EXPECT_EQ(CountPrefix("/race/"), 1);
}

// The neighbours are paths that a careless pattern would take: "/aXb/" and "/a%b/" match an
// unescaped "_", and "/a_bc/" matches a prefix without its closing slash.
TEST_F(MetaEnv, FolderDeleteTakesALiteralPrefix) {
  for (auto [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/a_b/"}, {"f1", "/a_b/"}, {"f2", "/a_b/sub/"}, {"g1", "/aXb/"}, {"g2", "/a_bc/"}, {"p", "/a%b/"}}) {
    BizFileJournal j = Entry(name, path);
    ASSERT_TRUE(j.Insert().ok()) << path << name;
  }
  BizFileJournal folder;
  // The folder object has no FileId, so its three rows (the folder, f1 and f2) are found by path
  // alone.
  folder.FilePath = "/" + tok + "/a_b/";
  folder.IsDirectory = true;
  ASSERT_TRUE(folder.Delete().ok());
  EXPECT_EQ(CountPrefix("/a_b/"), 0);
  EXPECT_EQ(CountPrefix("/aXb/"), 1);
  EXPECT_EQ(CountPrefix("/a_bc/"), 1);
  EXPECT_EQ(CountPrefix("/a%b/"), 1);

  BizFileJournal empty;
  empty.IsDirectory = true;
  // Without the refusal the pattern would be "%" and would empty the table, other tests' rows
  // included.
  EXPECT_EQ(empty.Delete().message(), "folder path can not be empty.");
}

TEST_F(MetaEnv, FileDeleteByIdOnly) {
  BizFileJournal j = Entry("del.txt", "/del");
  ASSERT_TRUE(j.Insert().ok());
  BizFileJournal byId;
  // With nothing but the id set, IsDirectory is false and Delete takes the file branch.
  byId.FileId = j.FileId;
  ASSERT_TRUE(byId.Delete().ok());
  // The row is gone by now, and zero rows is an error for a file.
  EXPECT_EQ(byId.Delete().message(), "Nothing Deleted.");
  EXPECT_EQ(CountPrefix("/del/"), 0);
}

TEST_F(MetaEnv, ListAndRenameDirAreLiteral) {
  for (auto [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"1.txt", "/d_1/"}, {"2.txt", "/d_1/"}, {"3.txt", "/d_1/deep/"}, {"4.txt", "/dx1/"}}) {
    BizFileJournal j = Entry(name, path);
    ASSERT_TRUE(j.Insert().ok());
  }
  // The probe is never inserted; it serves for its depth of 3 (token, "d_1", name). That leaves
  // "deep/3.txt" at depth 4 out of the listing, so two rows remain.
  BizFileJournal probe = Entry("any", "/d_1/");
  auto listed = probe.ListByDir("/" + tok + "/d_1/");
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(listed->size(), 2u);

  auto n = probe.RenameDir("/" + tok + "/d_1/", "/" + tok + "/moved/");
  ASSERT_TRUE(n.ok()) << n.message();
  // Renaming has no depth limit, so the deeper file moves too and three rows change. "/dx1/" would
  // be a fourth if "_" were a wildcard.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(CountPrefix("/moved/"), 3);
  EXPECT_EQ(CountPrefix("/dx1/"), 1);
  BizFileJournal deep;
  // Looks for the exact new path, which shows that the part after the old prefix was kept whole.
  ASSERT_TRUE(drivers::SQLDB->SelectOne(deep, "select * from biz_file_journal where filePath = ?",
                                        "/" + tok + "/moved/deep/3.txt").ok());
  auto m = probe.MoveDir("/" + tok + "/moved/deep/", "/" + tok + "/d_1/");
  ASSERT_TRUE(m.ok());
  // One row lies under "moved/deep/"; it becomes "3.txt" directly in "d_1".
  EXPECT_EQ(*m, 1);
  EXPECT_EQ(probe.RenameDir("", "/x/").message(), "path can not be empty.");
}

TEST_F(MetaEnv, IdsDiffAndBlockHashQueries) {
  BizFileJournal a = Entry("a.txt", "/ids", "fileA" + tok), b = Entry("b.txt", "/ids", "fileB" + tok);
  ASSERT_TRUE(a.Insert().ok());
  ASSERT_TRUE(b.Insert().ok());
  auto ids = a.QueryIds();
  ASSERT_TRUE(ids.ok());
  // The table may hold rows of other tests, so the ids are checked as a superset rather than for
  // equality.
  EXPECT_THAT(*ids, ::testing::IsSupersetOf({a.FileId, b.FileId}));
  auto d = a.Diff({"x" + tok, "fileA" + tok, "x" + tok, "fileB" + tok, "y" + tok});
  ASSERT_TRUE(d.ok());
  // Both known hashes drop out, while the unknown "x" hash appears twice because it was asked for
  // twice.
  EXPECT_EQ(*d, (std::vector<std::string>{"x" + tok, "x" + tok, "y" + tok}));
  EXPECT_TRUE(a.Diff({})->empty());

  auto blk = block::NewBytesBlock(RandomBytes(100));
  ASSERT_TRUE(blk->SaveToOSS().ok());
  // The last two values contain quotes and an "or" clause. Bound as plain values they match no
  // row, so the real hash alone comes back.
  auto found = a.GetBlockHashesFromBlockMeta({blk->BlockHash, "nope" + tok, "x' or '1'='1", blk->BlockHash + "'"});
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(*found, std::vector<std::string>{blk->BlockHash});
  EXPECT_TRUE(a.GetBlockHashesFromBlockMeta({})->empty());
}

TEST_F(MetaEnv, CommitFileMetaWritesOnce) {
  BizFileJournal j = Entry("c.bin", "/c", utils::CalcBlockHash(RandomBytes(20)));
  // The first hash appears again at the end, because a file may contain the same block more than
  // once. The list must keep three rows, not two.
  std::vector<std::string> hs = {"h1" + tok, "h2" + tok, "h1" + tok};
  ASSERT_TRUE(j.CommitFileMeta(hs, 300).ok());
  std::vector<block::FileBlock> rows;
  ASSERT_TRUE(drivers::SQLDB->Select(rows, "select * from oss_file_blocks where fileHash = ? order by blockIndex",
                                     j.FileHash).ok());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].BlockIndex, 0);
  EXPECT_EQ(rows[2].BlockIndex, 2);
  OssFileMeta m;
  m.FileHash = j.FileHash;
  ASSERT_TRUE(m.Get().ok());
  EXPECT_EQ(m.BlockCount, 3);
  EXPECT_EQ(m.FileSize, 300);
  EXPECT_EQ(m.ContentType, "");
  // The same blocks with another size succeed, but the stored 300 stays, since the metadata row
  // already exists.
  ASSERT_TRUE(j.CommitFileMeta(hs, 999).ok());  // nothing written again
  ASSERT_TRUE(m.Get().ok());
  EXPECT_EQ(m.FileSize, 300);
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", j.FileHash), 3);
  // Another block list for a known file hash is refused by the block step, before the metadata is
  // reached.
  EXPECT_EQ(j.CommitFileMeta({"other"}, 1).message(), "possible hash collision for file " + j.FileHash);
  EXPECT_EQ(j.CommitFileMeta({}, 1).message(), "invalid file blocks");

  auto local = j.GetBlockHashesByFileHash();
  ASSERT_TRUE(local.ok());
  // Equality with the input shows that both order and repetition survive storage.
  EXPECT_EQ(*local, hs);
}

// Unlike journal entries, a second record for the same hash is no error: all eight inserts report
// success while one row remains.
TEST_F(MetaEnv, MetadataIsNeverOverwrittenEvenUnderRaces) {
  const std::string fh = utils::CalcBlockHash(RandomBytes(20));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      OssFileMeta m;
      m.FileHash = fh;
      // Size and creator differ by thread, so a later overwrite would be visible in the row.
      m.FileSize = 100 + i;
      m.ContentType = "text/plain";
      m.CreatorId = "c" + std::to_string(i);
      m.CreateTime = 1700000000;
      m.BlockCount = 1;
      if (!m.Insert().ok()) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("select count(*) from oss_file_meta where fileHash = ?", fh), 1);
  // Which thread wins is not known in advance, so the stored row is read and used as the reference
  // from here on.
  OssFileMeta first;
  first.FileHash = fh;
  ASSERT_TRUE(first.Get().ok());

  OssFileMeta later = first;
  later.FileSize = 1;
  later.CreatorId = "someone else";
  // Success here does not mean that anything was written; the reads below show the old values.
  ASSERT_TRUE(later.Insert().ok());
  OssFileMeta now;
  now.FileHash = fh;
  ASSERT_TRUE(now.Get().ok());
  EXPECT_EQ(now.FileSize, first.FileSize);
  EXPECT_EQ(now.CreatorId, first.CreatorId);
  auto e = now.Exists();
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(*e);
  OssFileMeta none;
  none.FileHash = "none" + tok;
  // A missing row is an ordinary false for Exists but an error for Get, which IsNoRows recognises.
  EXPECT_FALSE(*none.Exists());
  EXPECT_TRUE(drivers::IsNoRows(none.Get()));
}

TEST_F(MetaEnv, MetadataValidateAndInsertArray) {
  // A record that passes, from which each case below spoils one field, so a failure points to that
  // field's check. The creator of two blanks shows that blank counts as empty.
  OssFileMeta m{"h", 1, "text/plain", "c", 1, 1};
  EXPECT_TRUE(m.Validate());
  for (auto change : std::vector<std::function<void(OssFileMeta&)>>{
           [](OssFileMeta& x) { x.ContentType = ""; }, [](OssFileMeta& x) { x.CreatorId = "  "; },
           [](OssFileMeta& x) { x.FileHash = ""; }, [](OssFileMeta& x) { x.FileSize = 0; },
           [](OssFileMeta& x) { x.BlockCount = 0; }, [](OssFileMeta& x) { x.CreateTime = -1; }}) {
    OssFileMeta x = m;
    change(x);
    EXPECT_FALSE(x.Validate());
  }
  // Apart from the hash, the two elements differ just in contentType. The empty one is skipped and
  // the call still succeeds.
  const std::string good = "good" + tok, bad = "bad" + tok;
  nlohmann::json list = nlohmann::json::array(
      {{{"fileHash", good}, {"fileSize", 10}, {"contentType", "a/b"}, {"creatorId", "c"}, {"createTime", 5}, {"blockCount", 1}},
       {{"fileHash", bad}, {"fileSize", 10}, {"contentType", ""}, {"creatorId", "c"}, {"createTime", 5}, {"blockCount", 1}}});
  ASSERT_TRUE(m.InsertArray(list).ok());
  ASSERT_TRUE(m.InsertArray(list).ok());  // the second time finds the row
  EXPECT_EQ(Count("select count(*) from oss_file_meta where fileHash = ?", good), 1);
  EXPECT_EQ(Count("select count(*) from oss_file_meta where fileHash = ?", bad), 0);
  // A size given as text cannot be read at all, so the call fails, whereas a readable but invalid
  // record is passed over.
  EXPECT_FALSE(m.InsertArray(nlohmann::json::array({{{"fileSize", "ten"}}})).ok());
}

TEST_F(MetaEnv, Commit2CloudSendsTheEntryAndJudgesTheEnvelope) {
  // The characters "<", "&" and ">" in the name show that the body is sent without HTML escaping.
  BizFileJournal j = Entry("c<&>.txt", "/commit");
  cloud.Script("POST", "/journal/commit", {200, Envelope(10200, "成功")});
  ASSERT_TRUE(j.Commit2Cloud().ok());
  auto reqs = cloud.Requests("/journal/commit");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, j.ToJson());
  EXPECT_THAT(reqs[0].body, HasSubstr("c<&>.txt"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("xtoken"), "test-xtoken");

  // The HTTP status is 200 here, so the failure comes from the code inside the answer. With 500
  // below, the raw body takes the place of the message.
  cloud.Script("POST", "/journal/commit", {200, Envelope(10403, "权限错误")});
  EXPECT_EQ(j.Commit2Cloud().message(), "Commit2Cloud request failed, response status: 10403, msg: 权限错误");
  cloud.Script("POST", "/journal/commit", {500, "boom"});
  EXPECT_EQ(j.Commit2Cloud().message(), "Commit2Cloud request failed. status: 500,msg: boom");
}

TEST_F(MetaEnv, BlockHashesFromCloudLessTheLocalOnes) {
  BizFileJournal j = Entry("f.bin", "/cloud", "fh" + tok);
  // Stores b1 and b2 locally, so of the cloud's b1, b3, b3 a single b3 is left: one hash is known
  // here and one is a repeat.
  ASSERT_TRUE(j.CommitFileMeta({"b1" + tok, "b2" + tok}, 2).ok());
  cloud.Script("GET", "/meta/fileBlocks",
               {200, Envelope(10200, "ok", "[\"b1" + tok + "\",\"b3" + tok + "\",\"b3" + tok + "\"]")});
  auto r = j.GetBlockHashesFromCloud();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, std::vector<std::string>{"b3" + tok});
  auto reqs = cloud.Requests("/meta/fileBlocks");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Query("fileId"), j.FileId);

  // From here on each answer fails one check further along: the HTTP status, the envelope's code,
  // and then the type of the data, first an object and then nothing at all.
  cloud.Script("GET", "/meta/fileBlocks", {404, "x"});
  EXPECT_EQ(j.GetBlockHashesFromCloud().message(), "get block hashes from cloud failed. status: 404.");
  cloud.Script("GET", "/meta/fileBlocks", {200, Envelope(10500, "bad")});
  EXPECT_EQ(j.GetBlockHashesFromCloud().message(), "get block hashes from cloud failed. status: 10500. msg: bad");
  cloud.Script("GET", "/meta/fileBlocks", {200, Envelope(10200, "ok", "{}")});
  EXPECT_EQ(j.GetBlockHashesFromCloud().message(), "Response.Data(type map[string]interface {}) assert to []interface{} failed.");
  cloud.Script("GET", "/meta/fileBlocks", {200, Envelope(10200, "ok")});
  EXPECT_EQ(j.GetBlockHashesFromCloud().message(), "Response.Data(type <nil>) assert to []interface{} failed.");
}

TEST_F(MetaEnv, JournalSyncAppliesInsertsAndDeletes) {
  BizFileJournal gone = Entry("gone.txt", "/sync");
  ASSERT_TRUE(gone.Insert().ok());
  BizFileJournal fresh = Entry("fresh.txt", "/sync");
  nlohmann::json freshJson = nlohmann::json::parse(fresh.ToJson());
  // Moves the hash under an upper-case key, so the entry can be read in full just when keys are
  // matched in any case.
  freshJson["FILEHASH"] = freshJson["fileHash"];  // keys in any case
  freshJson.erase("fileHash");
  cloud.Script("POST", "/sync/journal",
               {200, Envelope(10200, "ok", nlohmann::json{{"insert", {freshJson}}, {"delete", {gone.FileId}}}.dump())});
  ASSERT_TRUE(gone.Sync().ok());
  auto reqs = cloud.Requests("/sync/journal");
  ASSERT_EQ(reqs.size(), 1u);
  auto sent = nlohmann::json::parse(reqs[0].body);
  ASSERT_TRUE(sent.is_array());
  // The request lists every id in the table, other tests' rows included, so the test asks whether
  // ours is among them.
  EXPECT_THAT(sent.get<std::vector<std::string>>(), ::testing::Contains(gone.FileId));
  BizFileJournal got;
  got.FileId = fresh.FileId;
  ASSERT_TRUE(got.Get().ok());
  // The hash came in under "FILEHASH", so an equal value here proves that the key was matched.
  EXPECT_EQ(got.FileHash, fresh.FileHash);
  got.FileId = gone.FileId;
  EXPECT_TRUE(drivers::IsNoRows(got.Get()));

  cloud.Script("POST", "/sync/journal", {200, Envelope(10500, "no")});
  EXPECT_EQ(gone.Sync().message(), "journal sync failed, cloud return data status: 10500");
  cloud.Script("POST", "/sync/journal", {503, ""});
  EXPECT_EQ(gone.Sync().message(), "journal sync failed, cloud return status: 503");
  // A failing insert (the same entry again) rolls back the whole answer.
  BizFileJournal other = Entry("other.txt", "/sync");
  // The new entry stands before the one already stored. Its absence afterwards shows that the
  // failure of the second undid the first.
  cloud.Script("POST", "/sync/journal",
               {200, Envelope(10200, "ok", nlohmann::json{{"insert", {nlohmann::json::parse(other.ToJson()), freshJson}}}.dump())});
  EXPECT_FALSE(gone.Sync().ok());
  got.FileId = other.FileId;
  EXPECT_TRUE(drivers::IsNoRows(got.Get()));
}

TEST_F(MetaEnv, TagsInsertDeleteAndSync) {
  BizFileTag t{"t1" + tok, "file" + tok, "blue"};
  EXPECT_TRUE(t.Validate());
  // A FileId of one blank counts as missing.
  EXPECT_FALSE((BizFileTag{"x", " ", "y"}).Validate());
  ASSERT_TRUE(t.Insert().ok());
  ASSERT_TRUE(t.Update().ok());
  // The first element's keys differ in case from the field names and must still be read. The
  // second has no file and is skipped without failing the call.
  nlohmann::json list = nlohmann::json::array({{{"id", "t2" + tok}, {"fileid", "file" + tok}, {"FILETAG", "red"}},
                                               {{"Id", "t3" + tok}, {"FileId", ""}, {"FileTag", "skipped"}}});
  ASSERT_TRUE(t.InsertArray(list).ok());
  auto ids = t.QueryIds();
  ASSERT_TRUE(ids.ok());
  EXPECT_THAT(*ids, ::testing::IsSupersetOf({"t1" + tok, "t2" + tok}));
  EXPECT_THAT(*ids, ::testing::Not(::testing::Contains("t3" + tok)));

  // The second id is bound as a plain value and matches nothing. If it were read as SQL, t2 would
  // vanish too, which the check below would catch.
  ASSERT_TRUE(t.Delete({"t1" + tok, "x' or '1'='1"}).ok());
  // An empty list returns before any statement is built, since "in ()" would not be valid SQL.
  ASSERT_TRUE(t.Delete({}).ok());
  ids = t.GetIds();
  EXPECT_THAT(*ids, ::testing::Not(::testing::Contains("t1" + tok)));
  EXPECT_THAT(*ids, ::testing::Contains("t2" + tok));

  cloud.Script("POST", "/sync/tag",
               {200, Envelope(10200, "ok",
                              nlohmann::json{{"insert", {{{"Id", "t4" + tok}, {"FileId", "f"}, {"FileTag", "g"}}}},
                                             {"delete", {"t2" + tok}}}.dump())});
  // One answer both inserts t4 and deletes t2, and the two checks below cover each half.
  ASSERT_TRUE(t.Sync().ok());
  ids = t.QueryIds();
  EXPECT_THAT(*ids, ::testing::Contains("t4" + tok));
  EXPECT_THAT(*ids, ::testing::Not(::testing::Contains("t2" + tok)));
  EXPECT_EQ(cloud.Requests("/sync/tag")[0].Header("Content-Type"), "application/json");
  // 300 is the first HTTP status refused; the next answer passes that check and fails on its
  // envelope code instead.
  cloud.Script("POST", "/sync/tag", {300, ""});
  EXPECT_EQ(t.Sync().message(), "file tag sync failed, cloud return status: 300");
  cloud.Script("POST", "/sync/tag", {200, Envelope(20502, "")});
  EXPECT_EQ(t.Sync().message(), "file tag sync failed, cloud return data status: 20502");
}

// The whole road: content with repeated blocks stored, named in the journal, described by its
// metadata, and read back through entry -> metadata -> block list -> block rows -> blobs.
TEST_F(MetaEnv, StoredFileReadsBackThroughJournalMetadataBlocksAndBlobs) {
  // A fills a block completely and B is shorter, so both a full and a partial block take part.
  const std::string A = RandomBytes(size_t(block::kMaxBlockSize)), B = RandomBytes(12345);
  struct Chunks : utils::Reader {
    std::vector<std::string> c;
    size_t i = 0;
    // Gives one chunk per call, which must fit the `n` bytes offered, and then 0 for the end of
    // the stream.
    utils::Result<size_t> Read(char* buf, size_t n) override {
      if (i == c.size()) return size_t(0);
      std::memcpy(buf, c[i].data(), c[i].size());
      return c[i++].size();
    }
  } src;
  // Five chunks with two distinct contents: the checks below expect two blobs but five rows in the
  // block list.
  src.c = {A, B, A, B, A};
  auto stored = block::StoreStream(src);
  ASSERT_TRUE(stored.ok()) << stored.message();
  OssFileMeta m{stored->FileHash, stored->Size, "application/octet-stream", "creator", 1700000000,
                int64_t(stored->BlockHashes.size())};
  ASSERT_TRUE(m.Insert().ok());
  BizFileJournal j = Entry("movie.mp4", "/root/lecture", stored->FileHash);
  ASSERT_TRUE(j.Insert().ok());
  EXPECT_EQ(ambry.PostCount(), 2u);  // one blob per distinct hash
  EXPECT_EQ(Count("select count(*) from oss_file_blocks where fileHash = ?", stored->FileHash), 5);

  // The way back starts from the FileId alone. Each step uses just the key found by the one
  // before: entry to file hash, file hash to metadata and block list, block hash to blob.
  BizFileJournal entry;
  entry.FileId = j.FileId;
  ASSERT_TRUE(entry.Get().ok());
  OssFileMeta meta;
  meta.FileHash = entry.FileHash;
  ASSERT_TRUE(*meta.Exists());
  ASSERT_TRUE(meta.Get().ok());
  block::FileBlocks list;
  list.FileHash = meta.FileHash;
  auto hashes = list.GetByFileHash();
  ASSERT_TRUE(hashes.ok());
  // The metadata's count includes repeats, so it is 5 here, not the number of distinct blocks.
  ASSERT_EQ(int64_t(hashes->size()), meta.BlockCount);
  std::string content;
  // The list's order is the order of the content, and a repeated hash is fetched again each time.
  // The result is three times A and twice B, in the order A B A B A.
  for (const auto& h : *hashes) {
    block::Block b;
    b.BlockHash = h;
    ASSERT_TRUE(b.GetBlockMeta().ok());
    ASSERT_TRUE(b.GetFromOss().ok());
    content += b.Buffer;
  }
  EXPECT_EQ(int64_t(content.size()), meta.FileSize);
  utils::FileHash fh;
  fh.Write(content);
  // Hashing the joined bytes must give the hash recorded in the journal, so a wrong, missing or
  // misplaced block would show here.
  EXPECT_EQ(fh.Sum(), entry.FileHash);
}

}  // namespace
}  // namespace meta
