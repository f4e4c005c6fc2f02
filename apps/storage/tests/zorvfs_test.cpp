// The "/zorvfs" routes on a real listener, with the real MariaDB, a fake Ambry store, the
// stateful fake cloud and a running upload manager: the upload road end to end, and each
// route's success and failure answers (bare statuses vs envelope codes).
#include "apps/storage/routers.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/storage/storage.h"
#include "apps/storage/tests/client.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/tests/transfer_fixture.h"
#include "filesystem/upload_mgr.h"
#include "utils/hash.h"
#include "testsupport/server_chain.h"
#include "testsupport/testutil.h"
#include "web/router.h"
#include "web/server.h"

namespace storage {
namespace {

using contenttest::Get;
using contenttest::Part;
using contenttest::PostForm;
using contenttest::PostMultipart;
using contenttest::Reply;
using filesystem::testing::RandomBytes;

// The delete URLs of TreeOperationsOnlyCheckTheirValues spell this value out, so both places must
// change together.
constexpr const char* kToken = "zorvfs-access-token";

// Each test gets its own router, listener and upload manager, and talks to the routes over HTTP.
// An upload passes from the route through the storage manager and the upload manager to the fake
// cloud. Tests then compare the reply with the database rows and with the requests the cloud
// recorded.
class ZorvFSTest : public filesystem::testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // set-up would go on with half-made parts.
    if (HasFatalFailure()) return;
    config::CONFIGS.AccessToken = kToken;
    InitStorageMgr();
    mgr_ = std::make_unique<filesystem::UploadMgr>();
    // A short retry period keeps a test from waiting long when an upload has to be tried again.
    mgr_->SetRetryPeriod(std::chrono::milliseconds(100));
    mgr_->Start();
    // Published before the listener starts, so no request can arrive while the global pointer is
    // still unset.
    filesystem::UPLOADMGR = mgr_.get();
    // The default answer for a journal commit; a test that needs a refusal scripts the same path
    // again.
    cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10200, "ok")});
    cloud_.Cloud().RequireToken("transfer-test-token");
    // The chain of the main server, as start-up installs it (the test client asks for gzip).
    testsupport::UseServerChain(router_);
    web::RouteGroup g = router_.Group("/zorvfs");
    StorageZorvFSRouters(g);
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system choose a free port, which is read back from Port() for the base URL.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/zorvfs";
    // Journal paths are unique in the database, so a random folder per test keeps names such as
    // "movie.bin" from clashing with another test or run.
    folder_ = "/contentA-zorvfs-" + std::to_string(getpid()) + "-" + RandomHex() + "/";
  }
  // The order is the reverse of SetUp: the listener stops first, so that requests no longer come
  // in, then the manager they use, and only then is the global pointer cleared. The null checks
  // cover a SetUp that returned early.
  void StopManagers() override {
    if (server_) server_->Stop();
    if (mgr_) mgr_->Stop();
    filesystem::UPLOADMGR = nullptr;
  }
  static std::string RandomHex() {
    std::string b = RandomBytes(6), out;
    // Two digits per byte keep the length fixed at 12 for 6 bytes: byte 5 gives "05". The unsigned
    // char keeps bytes from 0x80 up from turning negative.
    for (unsigned char ch : b) out += fmt::format("{:02x}", ch);
    return out;
  }
  // The token goes into the query, where the upload route looks for it. An empty fields list
  // selects the defaults, so a test that wants to send no fields at all must call PostMultipart
  // itself.
  Reply Upload(const std::string& content, const std::string& name, const std::string& token = kToken,
               std::vector<std::pair<std::string, std::string>> fields = {}) {
    if (fields.empty()) fields = {{"creator_id", "creator-7"}, {"path", folder_}};
    return PostMultipart(base_ + "/file/upload?token=" + contenttest::Escape(token), fields,
                         {Part{"file", name, content}});
  }

  std::unique_ptr<filesystem::UploadMgr> mgr_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string base_, folder_;
};

TEST_F(ZorvFSTest, UploadRoadEndToEndThenDownloadAndDelete) {
  // 5242897 bytes are one block of 4194304 and one of 1048593, which is why the cloud must hold
  // two uploaded blocks below.
  const std::string content = RandomBytes(5 * 1024 * 1024 + 17);
  auto r = Upload(content, "movie.bin");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Code(), 10200) << r.body;
  const std::string fileId = r.Json()["data"].get<std::string>();
  EXPECT_EQ(fileId.size(), 36u);

  // The store: journal entry under the folder, the cloud holds the file and got the entry.
  meta::BizFileJournal e;
  e.FileId = fileId;
  ASSERT_TRUE(e.Get().ok());
  EXPECT_EQ(e.FilePath, folder_ + "movie.bin");
  EXPECT_EQ(e.OwnerId, "creator-7");
  EXPECT_TRUE(cloud_.HasFile(e.FileHash));
  EXPECT_EQ(cloud_.Uploaded().size(), 2u);
  // One upload must reach the cloud's journal exactly once, with the id that the client was given.
  auto commits = cloud_.RequestsTo("/journal/commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_NE(commits[0].body.find(fileId), std::string::npos);

  // Download joins the blocks.
  auto d = PostForm(base_ + "/file/meta/file", {{"fileId", fileId}, {"token", kToken}});
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(d.header.Get("Content-Disposition"), "attachment; filename=movie.bin");
  EXPECT_EQ(d.header.Get("Content-Encoding"), "");  // stored files go out as they are
  EXPECT_EQ(d.header.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(d.body == content) << d.body.size();

  // The same name again is refused by the journal; the content itself is found.
  auto again = Upload(content, "movie.bin");
  // The refusal is about the path and not the content: the same bytes under another name would be
  // accepted, as StoredNamesCannotInjectHeaders does.
  EXPECT_EQ(again.Code(), 10600) << again.body;

  // Delete: another owner 10403, the owner 10200, then the id names nothing: 10600.
  // Delete: without the token (even as the owner) 10403, another owner 10403, the owner
  // 10200, then the id names nothing: 10600.
  const std::string tok = std::string("&token=") + kToken;
  // The suffixes stand for no token, an empty one, a wrong one, and the right one followed by a
  // blank. The last shows that the comparison is exact and trims nothing.
  for (const std::string& bad : std::vector<std::string>{"", "&token=", "&token=wrong", tok + "%20"}) {
    auto noToken = Get(base_ + "/file/delete?creator_id=creator-7&file_id=" + fileId + bad);
    EXPECT_EQ(noToken.Code(), 10403) << bad;
  }
  // The row must still be there after the refused calls; the code alone would not prove that the
  // refusal came before the delete.
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where fileId = ?", fileId), 1);
  auto other = Get(base_ + "/file/delete?creator_id=intruder&file_id=" + fileId + tok);
  EXPECT_EQ(other.Code(), 10403);
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where fileId = ?", fileId), 1);
  auto del = Get(base_ + "/file/delete?creator_id=creator-7&file_id=" + fileId + tok);
  EXPECT_EQ(del.Code(), 10200);
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where fileId = ?", fileId), 0);
  // Deleting removes the name only. The content stays, since other entries may refer to the same
  // file hash.
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", e.FileHash), 1);
  EXPECT_EQ(Get(base_ + "/file/delete?creator_id=creator-7&file_id=" + fileId + tok).Code(), 10600);
}

// Token failures answer status 200 with code 10403, while a malformed upload gets a bare 400 with
// an empty body. All the requests are sent first and checked afterwards.
TEST_F(ZorvFSTest, UploadFailuresAnswerAsTheRouteSays) {
  const std::string content = RandomBytes(1000);
  struct Case {
    std::string name;
    Reply reply;
    int status, code;  // code -1: bare status, empty body
  };
  std::vector<Case> cases;
  // The multipart body holds the right token, yet the route refuses it, because it takes the token
  // from the query.
  cases.push_back({"token only as a multipart field",
                   PostMultipart(base_ + "/file/upload",
                                 {{"token", kToken}, {"creator_id", "c"}, {"path", folder_}},
                                 {Part{"file", "a.bin", content}}),
                   200, 10403});
  cases.push_back({"token with a trailing blank", Upload(content, "b.bin", std::string(kToken) + " "), 200, 10403});
  cases.push_back({"no file part",
                   PostMultipart(base_ + "/file/upload?token=" + std::string(kToken),
                                 {{"creator_id", "c"}, {"path", folder_}}, {}),
                   400, -1});
  // Content is present here, but a part with an empty file name counts as no file.
  cases.push_back({"file part without a file name",
                   PostMultipart(base_ + "/file/upload?token=" + std::string(kToken),
                                 {{"creator_id", "c"}, {"path", folder_}}, {Part{"file", "", content}}),
                   400, -1});
  cases.push_back({"not multipart", PostForm(base_ + "/file/upload?token=" + std::string(kToken), {{"a", "b"}}), 400, -1});
  // A creator of one blank is treated like a missing one.
  cases.push_back({"blank creator", Upload(content, "c.bin", kToken, {{"creator_id", " "}, {"path", folder_}}), 400, -1});
  cases.push_back({"no path", Upload(content, "d.bin", kToken, {{"creator_id", "c"}}), 400, -1});
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << " " << c.reply.body;
    if (c.code < 0) {
      EXPECT_EQ(c.reply.body, "") << c.name;
    } else {
      EXPECT_EQ(c.reply.Code(), c.code) << c.name;
    }
  }
  // None of the refused uploads may leave an entry. The folder name holds neither "%" nor "_", so
  // the like pattern matches exactly this test's folder.
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where filePath like ?", folder_ + "%"), 0);
}

TEST_F(ZorvFSTest, FailedJournalCommitIsBare500AndKeepsTheStore) {
  // The HTTP status is 200 and only the envelope code says no, so the upload must judge the commit
  // by that code.
  cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10500, "cloud says no")});
  auto r = Upload(RandomBytes(3000), "x.bin");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The local entry is inserted before the cloud is told and is not taken back when the commit
  // fails. A client that repeats the upload under this name would therefore meet an existing path.
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where filePath = ?", folder_ + "x.bin"), 1);
}

TEST_F(ZorvFSTest, NoDoneSignalInTimeIsBare500) {
  // The route waits 300 ms while the cloud holds the file commit back for 1500 ms, so the done
  // signal cannot come in time.
  UploadDoneWait = std::chrono::milliseconds(300);
  cloud_.SetPathDelay("/meta/file/commit", std::chrono::milliseconds(1500));
  auto r = Upload(RandomBytes(3000), "slow.bin");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The journal commit belongs after the done signal, so a wait that ran out must not send one.
  EXPECT_EQ(cloud_.RequestsTo("/journal/commit").size(), 0u);
  // UploadDoneWait is shared by the whole process, so its default has to be restored for the other
  // tests. The checks above are EXPECTs, which let the test reach this line even when one fails.
  UploadDoneWait = std::chrono::seconds(600);
  cloud_.SetPathDelay("/meta/file/commit", std::chrono::milliseconds(0));
}

TEST_F(ZorvFSTest, MetaCommitNamesMissingBlocksOnceThenRecordsTheFile) {
  const std::string stored = RandomBytes(500), unstored = RandomBytes(600);
  StoreBlock(stored);
  const std::string hs = utils::CalcBlockHash(stored), hu = utils::CalcBlockHash(unstored);
  // The hash of a file is that of its joined content, whatever its division into blocks, so it can
  // be computed over both copies at once.
  const std::string fileHash = utils::CalcBlockHash(stored + stored);
  // The defaults make a request that is valid apart from its list. A call changes one value at a
  // time to show which check answers.
  auto post = [&](std::string list, std::string total = "1100", std::string token = kToken) {
    return PostForm(base_ + "/file/meta/commit", {{"token", token},
                                                  {"fileName", "m.bin"},
                                                  {"fileHash", fileHash},
                                                  {"blockHashList", list},
                                                  {"totalBytes", total}});
  };
  // The three listed blocks add up to 1600 bytes and not to the 1100 sent, yet the answer is
  // 20502: missing blocks are reported ahead of a wrong total. Only the hash of the absent block
  // is named, and the stored one is left out although it is listed twice.
  auto r = post(hs + "," + hu + "," + hs);
  ASSERT_EQ(r.Code(), 20502) << r.body;
  EXPECT_EQ(r.Json()["data"], nlohmann::json::array({hu}));

  // The item between the two commas is kept as an empty hash and reported as missing; the list is
  // not quietly shortened.
  auto empty = post(hs + ",," + hs);
  ASSERT_EQ(empty.Code(), 20502);
  EXPECT_EQ(empty.Json()["data"], nlohmann::json::array({""}));

  // The total must be a number to its last character: "12a" is not read as 12, and a blank is no
  // value.
  EXPECT_EQ(post(hs, "12a").Code(), 10400);
  EXPECT_EQ(post(hs, " ").Code(), 10400);
  EXPECT_EQ(post(hs, "1", std::string(kToken) + " ").Code(), 10403);
  // This is the opposite of the upload route, which takes its token from the query.
  EXPECT_EQ(PostForm(base_ + "/file/meta/commit?token=" + std::string(kToken),
                     {{"fileName", "m"}, {"fileHash", "h"}, {"blockHashList", hs}, {"totalBytes", "1"}})
                .Code(),
            10403);  // the token must be a body field

  // A block may occur twice in one file. Both places count, giving 500 + 500 = 1000 bytes and two
  // block rows for the same hash.
  auto ok = post(hs + "," + hs, "1000");
  ASSERT_EQ(ok.Code(), 10200) << ok.body;
  EXPECT_EQ(CountRows("select count(*) from oss_file_blocks where fileHash = ?", fileHash), 2);
  meta::OssFileMeta m;
  m.FileHash = fileHash;
  ASSERT_TRUE(m.Get().ok());
  EXPECT_EQ(m.FileSize, 1000);
}

// Every listed block is in the store, so the missing-block answer cannot apply; what is tested is
// whether the list, the hash and the total belong together.
TEST_F(ZorvFSTest, MetaCommitRefusesBlocksThatDoNotMakeTheFile) {
  const std::string a = RandomBytes(700), b = RandomBytes(900);
  StoreBlock(a);
  StoreBlock(b);
  const std::string ha = utils::CalcBlockHash(a), hb = utils::CalcBlockHash(b);
  // The content a client would upload whole later: one block, so its file hash is that of a + b.
  const std::string real = utils::CalcBlockHash(a + b);
  auto post = [&](const std::string& fileHash, const std::string& list, const std::string& total) {
    return PostForm(base_ + "/file/meta/commit", {{"token", kToken},
                                                  {"fileName", "m.bin"},
                                                  {"fileHash", fileHash},
                                                  {"blockHashList", list},
                                                  {"totalBytes", total}});
  };
  // The true commit would be a then b, with 700 + 900 = 1600 bytes. Each case departs from it in
  // one respect: order, completeness, total or file hash.
  struct Case { const char* name; std::string fileHash, list, total; } cases[] = {
      {"blocks in the wrong order", real, hb + "," + ha, "1600"},
      {"a block short", real, ha, "1600"},
      {"right blocks, wrong size", real, ha + "," + hb, "1601"},
      {"right blocks, size of one block", real, ha + "," + hb, "700"},
      {"a hash no content has", "contentA-nohash-" + RandomHex(), ha + "," + hb, "1600"},
  };
  for (const auto& c : cases) {
    auto r = post(c.fileHash, c.list, c.total);
    EXPECT_EQ(r.Code(), 10600) << c.name << " " << r.body;
    // Both tables must stay empty, since a row left under the real hash could later pass for the
    // real file.
    EXPECT_EQ(CountRows("select count(*) from oss_file_blocks where fileHash = ?", c.fileHash), 0) << c.name;
    EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", c.fileHash), 0) << c.name;
  }
  // None of the false commits stands in the way of the real content.
  const std::string content = a + b;
  // 1600 bytes fit into one read, so this upload stores one block whose hash is also the file hash
  // used in the false commits.
  auto up = Upload(content, "real.bin");
  ASSERT_EQ(up.Code(), 10200) << up.body;
  auto d = PostForm(base_ + "/file/meta/file", {{"fileId", up.Json()["data"].get<std::string>()}, {"token", kToken}});
  EXPECT_TRUE(d.body == content);
  // And the true commit of a two-block list is recorded.
  const std::string twoBlocks = utils::CalcBlockHash(b + a);
  EXPECT_EQ(post(twoBlocks, hb + "," + ha, "1600").Code(), 10200);
  EXPECT_EQ(CountRows("select count(*) from oss_file_blocks where fileHash = ?", twoBlocks), 2);
}

TEST_F(ZorvFSTest, BlockUploadChecksTheBlock) {
  const std::string bytes = RandomBytes(4096);
  const std::string hash = utils::CalcBlockHash(bytes);
  auto send = [&](std::vector<std::pair<std::string, std::string>> fields, std::vector<Part> parts) {
    return PostMultipart(base_ + "/file/block/upload", fields, parts);
  };
  // The declared hash belongs to the same bytes with an "x" added, so the part arrives whole but
  // does not match.
  auto wrong = send({{"blockHash", utils::CalcBlockHash(bytes + "x")}}, {Part{"block", "b", bytes}});
  EXPECT_EQ(wrong.Code(), 10600);
  // Looks under the hash of the bytes actually sent: the route must not store them under their
  // true hash either.
  EXPECT_EQ(CountRows("select count(*) from oss_block_meta where blockHash = ?", hash), 0);
  // A missing part or a blank hash is a bad request, 10400, in contrast to the 10600 for a block
  // that fails its check.
  EXPECT_EQ(send({{"blockHash", hash}}, {}).Code(), 10400);
  EXPECT_EQ(send({{"blockHash", " "}}, {Part{"block", "b", bytes}}).Code(), 10400);
  EXPECT_EQ(send({{"blockHash", hash}}, {Part{"block", "b", bytes}}).Code(), 10200);
  EXPECT_EQ(CountRows("select count(*) from oss_block_meta where blockHash = ?", hash), 1);
}

TEST_F(ZorvFSTest, DownloadFailuresAndEmptyFile) {
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"token", kToken}}).Code(), 10400);
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"fileId", "x"}, {"token", "bad"}}).Code(), 10403);
  // An id that names no entry gets the same 10400 as a request without an id.
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"fileId", "no-such-id"}, {"token", kToken}}).Code(), 10400);

  // An entry whose file has metadata but no block rows: 200 with an empty body.
  meta::OssFileMeta m;
  // The text is no real hash, so no block rows can exist under it, and the random end keeps runs
  // apart.
  m.FileHash = "contentA-empty-" + RandomHex();
  m.CreateTime = 1;
  // The row is inserted straight into the database because the storage manager refuses a source
  // without blocks.
  ASSERT_TRUE(drivers::SQLDB->Insert(m).ok());
  meta::BizFileJournal e;
  e.New("empty.bin", m.FileHash, "o", folder_);
  ASSERT_TRUE(e.Insert().ok());
  auto d = PostForm(base_ + "/file/meta/file", {{"fileId", e.FileId}, {"token", kToken}});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "");

  // An entry whose file has no metadata row: 10400.
  meta::BizFileJournal orphan;
  orphan.New("orphan.bin", "contentA-nometa-" + RandomHex(), "o", folder_);
  ASSERT_TRUE(orphan.Insert().ok());
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"fileId", orphan.FileId}, {"token", kToken}}).Code(), 10400);
}

// The names travel raw in the multipart header, are stored with the entry and come back in the
// download's Content-Disposition. A line break that survived would start a header of its own
// there.
TEST_F(ZorvFSTest, StoredNamesCannotInjectHeaders) {
  // The five names hold a line feed, a carriage return, a NUL, a tab and a DEL. Only the control
  // character is dropped; the text after it stays in the value. The NUL case needs its length of
  // 7, or the string would end after "c". In "g\x7fh" the escape ends before the h only because h
  // is no hex digit.
  struct Case { std::string name, header; } cases[] = {
      {"a\nSet-Cookie: stolen=1.bin", "attachment; filename=aSet-Cookie: stolen=1.bin"},
      {"b\rSet-Cookie: stolen=2.bin", "attachment; filename=bSet-Cookie: stolen=2.bin"},
      {std::string("c\0d.bin", 7), "attachment; filename=cd.bin"},
      {"e\tf.bin", "attachment; filename=ef.bin"},
      {"g\x7fh.bin", "attachment; filename=gh.bin"},
  };
  // Every round sends the same content, so only the name differs between the entries.
  const std::string content = RandomBytes(2000);
  for (const auto& c : cases) {
    auto up = Upload(content, c.name);
    ASSERT_EQ(up.Code(), 10200) << up.body;
    auto d = PostForm(base_ + "/file/meta/file", {{"fileId", up.Json()["data"].get<std::string>()}, {"token", kToken}});
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.header.Get("Content-Disposition"), c.header);
    EXPECT_FALSE(d.header.Has("Set-Cookie"));
    EXPECT_TRUE(d.body == content);
  }
}

TEST_F(ZorvFSTest, DownloadChecksEveryBlockBeforeTheFirstByte) {
  auto f = StoreLocal({RandomBytes(block::kMaxBlockSize), RandomBytes(3000), RandomBytes(5000)});
  // EXPECT is used because ASSERT returns without a value, which a lambda that gives back a string
  // cannot do.
  auto entryFor = [&](const std::string& name) {
    meta::BizFileJournal e;
    e.New(name, f.fileHash, "o", folder_);
    EXPECT_TRUE(e.Insert().ok());
    return e.FileId;
  };
  // Looks up the object id that the database holds for a block at the moment of the call, so the
  // id from before a change has to be saved by the caller.
  auto ossIdOf = [&](const std::string& hash) {
    block::Block b;
    b.BlockHash = hash;
    EXPECT_TRUE(b.GetBlockMeta().ok());
    return b.OssId;
  };
  const std::string id = entryFor("three.bin");
  auto whole = PostForm(base_ + "/file/meta/file", {{"fileId", id}, {"token", kToken}});
  EXPECT_TRUE(whole.body == f.blocks[0] + f.blocks[1] + f.blocks[2]);

  // The first block's blob holds other bytes: found before anything went out.
  const std::string firstId = ossIdOf(f.blockHashes[0]);
  // The replacement has the length of the original, so a size check would not notice it; only the
  // hash can tell.
  const std::string otherId = ambry_.Seed(RandomBytes(block::kMaxBlockSize));
  // The block row is pointed at the other blob, while the original blob stays in the store and can
  // be restored by setting the old id again.
  ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", otherId, f.blockHashes[0]).ok());
  auto damaged = PostForm(base_ + "/file/meta/file", {{"fileId", id}, {"token", kToken}});
  // An envelope is still possible because nothing of the file has gone out. The absent
  // Content-Disposition shows that the download headers were not sent either.
  EXPECT_EQ(damaged.status, 200);
  EXPECT_EQ(damaged.Code(), 10400) << damaged.body.size();
  EXPECT_FALSE(damaged.header.Has("Content-Disposition"));
  ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", firstId, f.blockHashes[0]).ok());

  // The last block's blob is gone: 10400, and no content was read from the store.
  ASSERT_TRUE(store_->Delete(ossIdOf(f.blockHashes[2])).ok());
  // Clears the requests of the earlier downloads, so that the count below covers only the next
  // one.
  ambry_.ClearRequests();
  auto missing = PostForm(base_ + "/file/meta/file", {{"fileId", id}, {"token", kToken}});
  EXPECT_EQ(missing.Code(), 10400) << missing.body.size();
  size_t contentReads = 0;
  // A GET with "/BlobInfo" in its path asks about a blob without fetching its content, so it is
  // not counted. The condition adds 1 when true and 0 when false.
  for (const auto& r : ambry_.Requests())
    contentReads += r.method == "GET" && r.path.find("/BlobInfo") == std::string::npos;
  EXPECT_EQ(contentReads, 0u);
  // The lookup still works here: the blob was deleted, but its row in the database was not.
  EXPECT_TRUE(Logged("get stream buffer from oss error, ossId " + ossIdOf(f.blockHashes[2]) + "."));
}

// The content goes out while each block is still being received and checked, but a block is
// completed only once its hash matched: a blob whose bytes changed (same length) in the middle
// of a file cuts the reply short of its declared length, before the damaged block's last byte.
TEST_F(ZorvFSTest, ADamagedBlockInTheMiddleCutsTheReplyBeforeItsEnd) {
  const size_t kBlock = size_t(block::kMaxBlockSize);
  auto f = StoreLocal({RandomBytes(kBlock), RandomBytes(kBlock), RandomBytes(5000)});
  meta::BizFileJournal e;
  e.New("middle.bin", f.fileHash, "o", folder_);
  ASSERT_TRUE(e.Insert().ok());
  block::Block middle;
  middle.BlockHash = f.blockHashes[1];
  ASSERT_TRUE(middle.GetBlockMeta().ok());
  std::string changed = f.blocks[1];
  // XOR with a nonzero value changes the byte whatever it was; writing a fixed value might by
  // chance leave it as it is. The length stays the same.
  changed[1000] = char(changed[1000] ^ 0x5a);
  const std::string changedId = ambry_.Seed(changed);
  ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", changedId, f.blockHashes[1]).ok());

  const std::string body = "fileId=" + e.FileId + "&token=" + kToken;
  // The reply is taken as raw bytes because the test needs both the declared length and what
  // really arrived. The request asks for the connection to be closed after the reply.
  auto exchange = [&] {
    return testsupport::RawExchange(
      server_->Port(), "POST /zorvfs/file/meta/file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string raw = exchange();
  const size_t end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw.substr(0, 200);
  const std::string head = raw.substr(0, end);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  // The header promises the full file, since it is sent before the damage is found. A body shorter
  // than this is the client's sign that the download failed.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(2 * kBlock + 5000)), std::string::npos) << head;
  const std::string got = raw.substr(end + 4);
  EXPECT_LT(got.size(), 2 * kBlock) << "the damaged block went out whole";
  // What did arrive is the sound first block and the start of the blob as the store gave it.
  const std::string sent = f.blocks[0] + changed;
  // How much arrives before the cut may vary, so the comparison covers just that many bytes. They
  // may include the changed byte of the second block.
  EXPECT_TRUE(got == sent.substr(0, got.size())) << got.size();
  EXPECT_TRUE(Logged("block " + f.blockHashes[1] + " of file " + f.fileHash + " is damaged in the object store"));

  // The same file with the blob put back is whole.
  ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", middle.OssId, f.blockHashes[1]).ok());
  const std::string whole = exchange();
  // end comes from the first reply and serves only as a lower bound on the size; the start of this
  // body is searched for again.
  EXPECT_TRUE(whole.size() > end + 4 && whole.substr(whole.find("\r\n\r\n") + 4) == f.blocks[0] + f.blocks[1] + f.blocks[2])
      << whole.size();
}

TEST_F(ZorvFSTest, BlockPartsAreReadNoFurtherThanABlock) {
  const std::string spool = "/tmp/zorvfs-spool-" + std::to_string(getpid());
  std::filesystem::remove_all(spool);
  std::filesystem::create_directories(spool);
  const char* oldTmp = getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string keepTmp = oldTmp ? oldTmp : "";
  // The server runs in this process, so it sees the changed variable and puts its temporary files
  // into the watched directory.
  setenv("TMPDIR", spool.c_str(), 1);
  // The largest spooled part seen while a request runs.
  auto watch = [&](auto&& request) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> largest{0};
    std::thread w([&] {
      while (!done) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
          uint64_t n = std::filesystem::file_size(e.path(), ec);
          // A file may vanish between the listing and the size query; ec is then set and the entry
          // is skipped.
          if (!ec && n > largest) largest = n;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto r = request();
    done = true;
    w.join();
    return std::make_pair(r, largest.load());
  };
  const std::string full = RandomBytes(block::kMaxBlockSize);
  // One byte past the limit. The hash sent with it is right for these bytes, so the refusal can
  // only be due to the size.
  const std::string over = full + "x";
  auto send = [&](const std::string& bytes) {
    return PostMultipart(base_ + "/file/block/upload", {{"blockHash", utils::CalcBlockHash(bytes)}},
                         {Part{"block", "b", bytes}});
  };
  auto [fits, fitsSpool] = watch([&] { return send(full); });
  EXPECT_EQ(fits.Code(), 10200) << fits.body;
  auto [tooBig, tooBigSpool] = watch([&] { return send(over); });
  EXPECT_EQ(tooBig.Code(), 10600) << tooBig.body;
  // One byte more than a block is enough to know that the part is too large, so the spool may grow
  // that far and no further.
  EXPECT_LE(tooBigSpool, uint64_t(block::kMaxBlockSize) + 1);
  EXPECT_EQ(CountRows("select count(*) from oss_block_meta where blockHash = ?", utils::CalcBlockHash(over)), 0);

  // A 1 GiB part: refused once it passes the size of a block, the rest never read.
  const uint64_t kGiB = uint64_t(1) << 30;
  auto [huge, hugeSpool] = watch([&] { return contenttest::PostHugePart(server_->Port(), "/zorvfs/file/block/upload", "block", kGiB, {{"blockHash", utils::CalcBlockHash(full)}}); });
  EXPECT_EQ(huge.reply.Code(), 10600) << huge.reply.body;
  EXPECT_LE(hugeSpool, uint64_t(block::kMaxBlockSize) + 1);
  // bytesSent includes data that waited in socket buffers, so the bound is generous: 64 MiB, a
  // sixteenth of the part.
  EXPECT_LT(huge.bytesSent, uint64_t(64) << 20);
  // The old pointer decides between restoring and unsetting, because an empty keepTmp could also
  // mean a variable that was set to nothing.
  if (oldTmp) setenv("TMPDIR", keepTmp.c_str(), 1); else unsetenv("TMPDIR");
  // Every spool is removed once its call ends (which may be a moment after the reply).
  for (int i = 0; i < 300 && !std::filesystem::is_empty(spool); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

TEST_F(ZorvFSTest, BadPercentEscapesAreABare400) {
  const std::string t = kToken;
  // "%zz" has no hex digits and "%4" is cut short. The fault lies in the token, in another value,
  // and in a name; the last two carry the right token and are still refused, so one bad escape
  // spoils the whole query.
  for (const std::string& q : std::vector<std::string>{"token=%zz", "token=" + t + "&creator_id=%4", "%zz=1&token=" + t}) {
    auto r = PostMultipart(base_ + "/file/upload?" + q, {{"creator_id", "c"}, {"path", folder_}},
                           {Part{"file", "a.bin", "abc"}});
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "") << q;
  }
}

// The rename, copy, move and list calls succeed for ids and paths that do not exist, because
// nothing is looked up. The delete cases stop at a missing value or a missing token and never get
// as far as an entry.
TEST_F(ZorvFSTest, TreeOperationsOnlyCheckTheirValues) {
  // Each 10400 row leaves out one needed value or sends it blank as "%20". Move needs to_path, so
  // a to_name in its place does not help. Delete answers 10400 when a value is missing beside a
  // good token, and 10403 when both values are there without one.
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {"/file/rename?to_name=n&file_id=f", 10200}, {"/file/rename?file_id=f", 10400},
      {"/file/rename?to_name=n", 10400},           {"/file/copy?to_name=n&file_id=f", 10200},
      {"/file/copy?to_name=%20&file_id=f", 10400}, {"/file/move?to_path=/p&file_id=f", 10200},
      {"/file/move?to_name=n&file_id=f", 10400},   {"/list?path=/x", 10200},
      {"/file/delete?file_id=f&token=zorvfs-access-token", 10400},
      {"/file/delete?creator_id=c&token=zorvfs-access-token", 10400},
      {"/file/delete?creator_id=c&file_id=f", 10403},
  };
  for (const auto& c : cases) {
    auto r = Get(base_ + c.url);
    // Refusals on these routes are told by the envelope code; the HTTP status stays 200.
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.Code(), c.code) << c.url << " " << r.body;
  }
  // The list is answered even without a path, and its data is null, not an empty array.
  EXPECT_TRUE(Get(base_ + "/list").Json()["data"].is_null());
}

}  // namespace
}  // namespace storage
