// The "/zorvfs" routes on a real listener, with the real MariaDB, a fake Ambry store, the
// stateful fake cloud and a running upload manager: the upload road end to end, and each
// route's success and failure answers (bare statuses vs envelope codes).
#include "apps/storage/routers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/storage/storage.h"
#include "apps/storage/tests/client.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/tests/transfer_fixture.h"
#include "filesystem/upload_mgr.h"
#include "utils/hash.h"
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

constexpr const char* kToken = "zorvfs-access-token";

// Runs the routes over real HTTP. SetUp starts an upload manager and a server of its own for each
// test, and files go into a folder that no other test uses.
class ZorvFSTest : public filesystem::testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // An ASSERT that fails inside TransferTest::SetUp returns from that function alone, so the
    // check is needed to avoid going on with a half-built fixture.
    if (HasFatalFailure()) return;
    config::CONFIGS.AccessToken = kToken;
    InitStorageMgr();
    mgr_ = std::make_unique<filesystem::UploadMgr>();
    mgr_->SetRetryPeriod(std::chrono::milliseconds(100));
    mgr_->Start();
    // The global pointer is set before the server starts, so no request can find it null. The
    // fixture keeps ownership through mgr_.
    filesystem::UPLOADMGR = mgr_.get();
    // Default answer of the fake cloud to a journal commit; a test that needs a refusal scripts
    // its own.
    cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10200, "ok")});
    web::RouteGroup g = router_.Group("/zorvfs");
    StorageZorvFSRouters(g);
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system choose a free port, which is read back for base_.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/zorvfs";
    folder_ = "/contentA-zorvfs-" + std::to_string(getpid()) + "-" + RandomHex() + "/";
  }
  // The server stops first so that no handler is still waiting on the manager when that stops. The
  // global is cleared last, before mgr_ is destroyed. The checks cover a SetUp that ended early.
  void StopManagers() override {
    if (server_) server_->Stop();
    if (mgr_) mgr_->Stop();
    filesystem::UPLOADMGR = nullptr;
  }
  // 6 random bytes as 12 hex digits, enough to keep names from different runs apart.
  static std::string RandomHex() {
    std::string b = RandomBytes(6), out;
    for (unsigned char ch : b) out += fmt::format("{:02x}", ch);
    return out;
  }
  // Posts one file with the token in the query, escaped so that a blank in it survives the trip.
  // Empty `fields` means the default creator and folder, so a test that wants a field left out
  // must pass at least one other.
  Reply Upload(const std::string& content, const std::string& name, const std::string& token = kToken,
               std::vector<std::pair<std::string, std::string>> fields = {}) {
    if (fields.empty()) fields = {{"creator_id", "creator-7"}, {"path", folder_}};
    return PostMultipart(base_ + "/file/upload?token=" + contenttest::Escape(token), fields,
                         {Part{"file", name, content}});
  }

  // Members are destroyed in reverse order: the server goes before the router it was built on, and
  // the manager goes after both.
  std::unique_ptr<filesystem::UploadMgr> mgr_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string base_, folder_;
};

TEST_F(ZorvFSTest, UploadRoadEndToEndThenDownloadAndDelete) {
  // 5242897 bytes make two blocks, 4194304 and 1048593, which is why the cloud must show two
  // uploads below.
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
  // The cloud's journal must be told once, and with the same id that the client received.
  auto commits = cloud_.RequestsTo("/journal/commit");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_NE(commits[0].body.find(fileId), std::string::npos);

  // Download joins the blocks.
  auto d = PostForm(base_ + "/file/meta/file", {{"fileId", fileId}, {"token", kToken}});
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(d.header.Get("Content-Disposition"), "attachment; filename=movie.bin");
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 5 MiB of binary data.
  EXPECT_TRUE(d.body == content) << d.body.size();

  // The same name again is refused by the journal; the content itself is found.
  auto again = Upload(content, "movie.bin");
  EXPECT_EQ(again.Code(), 10600) << again.body;

  // Delete: another owner 10403, the owner 10200, then the id names nothing: 10600.
  auto other = Get(base_ + "/file/delete?creator_id=intruder&file_id=" + fileId);
  EXPECT_EQ(other.Code(), 10403);
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where fileId = ?", fileId), 1);
  auto del = Get(base_ + "/file/delete?creator_id=creator-7&file_id=" + fileId);
  EXPECT_EQ(del.Code(), 10200);
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where fileId = ?", fileId), 0);
  // Deleting the entry leaves the file's metadata, as other entries may name the same content.
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", e.FileHash), 1);
  EXPECT_EQ(Get(base_ + "/file/delete?creator_id=creator-7&file_id=" + fileId).Code(), 10600);
}

// Two kinds of answer are told apart here: a bad token gets status 200 with code 10403, while a
// malformed upload gets status 400 with no body.
TEST_F(ZorvFSTest, UploadFailuresAnswerAsTheRouteSays) {
  const std::string content = RandomBytes(1000);
  struct Case {
    std::string name;
    Reply reply;
    int status, code;  // code -1: bare status, empty body
  };
  std::vector<Case> cases;
  // The upload route reads its token from the query, so a correct token in the form does not
  // count.
  cases.push_back({"token only as a multipart field",
                   PostMultipart(base_ + "/file/upload",
                                 {{"token", kToken}, {"creator_id", "c"}, {"path", folder_}},
                                 {Part{"file", "a.bin", content}}),
                   200, 10403});
  // The token is compared as it came, without trimming: one blank at the end is enough for a
  // refusal.
  cases.push_back({"token with a trailing blank", Upload(content, "b.bin", std::string(kToken) + " "), 200, 10403});
  cases.push_back({"no file part",
                   PostMultipart(base_ + "/file/upload?token=" + std::string(kToken),
                                 {{"creator_id", "c"}, {"path", folder_}}, {}),
                   400, -1});
  // The part exists and has content, but an empty file name makes it as good as no file.
  cases.push_back({"file part without a file name",
                   PostMultipart(base_ + "/file/upload?token=" + std::string(kToken),
                                 {{"creator_id", "c"}, {"path", folder_}}, {Part{"file", "", content}}),
                   400, -1});
  cases.push_back({"not multipart", PostForm(base_ + "/file/upload?token=" + std::string(kToken), {{"a", "b"}}), 400, -1});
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
  // All the cases used this test's folder, so one count shows that none of them left a journal
  // entry.
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where filePath like ?", folder_ + "%"), 0);
}

TEST_F(ZorvFSTest, FailedJournalCommitIsBare500AndKeepsTheStore) {
  // Takes the place of the 10200 answer from SetUp. The HTTP status is still 200, so the route has
  // to look at the envelope's code to see the refusal.
  cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10500, "cloud says no")});
  auto r = Upload(RandomBytes(3000), "x.bin");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The local entry is written before the cloud is told and is not rolled back when the cloud
  // refuses, so a retry under the same name would meet the existing entry.
  EXPECT_EQ(CountRows("select count(*) from biz_file_journal where filePath = ?", folder_ + "x.bin"), 1);
}

TEST_F(ZorvFSTest, NoDoneSignalInTimeIsBare500) {
  // The wait (300 ms) is much shorter than the cloud's delay (1500 ms), so the handler gives up
  // before the done signal can arrive.
  UploadDoneWait = std::chrono::milliseconds(300);
  cloud_.SetPathDelay("/meta/file/commit", std::chrono::milliseconds(1500));
  auto r = Upload(RandomBytes(3000), "slow.bin");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The journal commit comes after the done signal, so a timed-out upload must not have sent one.
  EXPECT_EQ(cloud_.RequestsTo("/journal/commit").size(), 0u);
  // The wait is a global that later tests share, so it goes back to its 600 s.
  UploadDoneWait = std::chrono::seconds(600);
  cloud_.SetPathDelay("/meta/file/commit", std::chrono::milliseconds(0));
}

TEST_F(ZorvFSTest, MetaCommitNamesMissingBlocksOnceThenRecordsTheFile) {
  const std::string stored = RandomBytes(500), unstored = RandomBytes(600);
  // Only the first block is put in the store; the second is known to the test by its hash alone.
  StoreBlock(stored);
  const std::string hs = utils::CalcBlockHash(stored), hu = utils::CalcBlockHash(unstored);
  const std::string fileHash = "contentA-meta-" + RandomHex();
  // The defaults make a valid request, so each call below changes just the value it is about. 1100
  // is 500 + 600 bytes.
  auto post = [&](std::string list, std::string total = "1100", std::string token = kToken) {
    return PostForm(base_ + "/file/meta/commit", {{"token", token},
                                                  {"fileName", "m.bin"},
                                                  {"fileHash", fileHash},
                                                  {"blockHashList", list},
                                                  {"totalBytes", total}});
  };
  // The stored hash appears twice and the unstored one once; the answer lists only what the client
  // still has to upload.
  auto r = post(hs + "," + hu + "," + hs);
  ASSERT_EQ(r.Code(), 20502) << r.body;
  EXPECT_EQ(r.Json()["data"], nlohmann::json::array({hu}));

  // The empty piece between two commas is not skipped: it counts as a hash that no block has, and
  // comes back as "".
  auto empty = post(hs + ",," + hs);
  ASSERT_EQ(empty.Code(), 20502);
  EXPECT_EQ(empty.Json()["data"], nlohmann::json::array({""}));

  // The total must be a number from end to end; leading digits are not enough, and a blank counts
  // as missing.
  EXPECT_EQ(post(hs, "12a").Code(), 10400);
  EXPECT_EQ(post(hs, " ").Code(), 10400);
  EXPECT_EQ(post(hs, "1", std::string(kToken) + " ").Code(), 10403);
  EXPECT_EQ(PostForm(base_ + "/file/meta/commit?token=" + std::string(kToken),
                     {{"fileName", "m"}, {"fileHash", "h"}, {"blockHashList", hs}, {"totalBytes", "1"}})
                .Code(),
            10403);  // the token must be a body field

  // The same block used twice is valid: 500 + 500 = 1000 bytes, with one block row for each
  // position and not for each distinct hash.
  auto ok = post(hs + "," + hs, "1000");
  ASSERT_EQ(ok.Code(), 10200) << ok.body;
  EXPECT_EQ(CountRows("select count(*) from oss_file_blocks where fileHash = ?", fileHash), 2);
  meta::OssFileMeta m;
  m.FileHash = fileHash;
  ASSERT_TRUE(m.Get().ok());
  EXPECT_EQ(m.FileSize, 1000);
}

TEST_F(ZorvFSTest, BlockUploadChecksTheBlock) {
  const std::string bytes = RandomBytes(4096);
  const std::string hash = utils::CalcBlockHash(bytes);
  // This route is sent no token in any of the cases. Fields and parts vary separately, so either
  // can be left out.
  auto send = [&](std::vector<std::pair<std::string, std::string>> fields, std::vector<Part> parts) {
    return PostMultipart(base_ + "/file/block/upload", fields, parts);
  };
  // The hash belongs to the bytes plus one "x", so it cannot match what was sent. The row count
  // shows that nothing was stored under the real hash either.
  auto wrong = send({{"blockHash", utils::CalcBlockHash(bytes + "x")}}, {Part{"block", "b", bytes}});
  EXPECT_EQ(wrong.Code(), 10600);
  EXPECT_EQ(CountRows("select count(*) from oss_block_meta where blockHash = ?", hash), 0);
  EXPECT_EQ(send({{"blockHash", hash}}, {}).Code(), 10400);
  EXPECT_EQ(send({{"blockHash", " "}}, {Part{"block", "b", bytes}}).Code(), 10400);
  EXPECT_EQ(send({{"blockHash", hash}}, {Part{"block", "b", bytes}}).Code(), 10200);
  EXPECT_EQ(CountRows("select count(*) from oss_block_meta where blockHash = ?", hash), 1);
}

TEST_F(ZorvFSTest, DownloadFailuresAndEmptyFile) {
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"token", kToken}}).Code(), 10400);
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"fileId", "x"}, {"token", "bad"}}).Code(), 10403);
  // An unknown id is answered like a missing one, with 10400, unlike the delete route, which gives
  // 10600.
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"fileId", "no-such-id"}, {"token", kToken}}).Code(), 10400);

  // An entry whose file has metadata but no block rows: 200 with an empty body.
  meta::OssFileMeta m;
  // The metadata row is inserted directly because the storage manager refuses empty content and
  // could not produce this state.
  m.FileHash = "contentA-empty-" + RandomHex();
  m.CreateTime = 1;
  ASSERT_TRUE(drivers::SQLDB->Insert(m).ok());
  meta::BizFileJournal e;
  e.New("empty.bin", m.FileHash, "o", folder_);
  ASSERT_TRUE(e.Insert().ok());
  auto d = PostForm(base_ + "/file/meta/file", {{"fileId", e.FileId}, {"token", kToken}});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "");

  // An entry whose file has no metadata row: 10400.
  meta::BizFileJournal orphan;
  // The journal accepts a file hash that has no metadata, so the download route has to notice the
  // gap itself.
  orphan.New("orphan.bin", "contentA-nometa-" + RandomHex(), "o", folder_);
  ASSERT_TRUE(orphan.Insert().ok());
  EXPECT_EQ(PostForm(base_ + "/file/meta/file", {{"fileId", orphan.FileId}, {"token", kToken}}).Code(), 10400);
}

// The ids and paths here name nothing that exists, yet complete requests get 10200: only the
// presence of the values is checked.
TEST_F(ZorvFSTest, TreeOperationsOnlyCheckTheirValues) {
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {"/file/rename?to_name=n&file_id=f", 10200}, {"/file/rename?file_id=f", 10400},
      {"/file/rename?to_name=n", 10400},           {"/file/copy?to_name=n&file_id=f", 10200},
      {"/file/copy?to_name=%20&file_id=f", 10400}, {"/file/move?to_path=/p&file_id=f", 10200},
      {"/file/move?to_name=n&file_id=f", 10400},   {"/list?path=/x", 10200},
      {"/file/delete?file_id=f", 10400},           {"/file/delete?creator_id=c", 10400},
  };
  for (const auto& c : cases) {
    auto r = Get(base_ + c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.Code(), c.code) << c.url << " " << r.body;
  }
  // Even without a path the list route answers, and its data is null rather than an empty array.
  EXPECT_TRUE(Get(base_ + "/list").Json()["data"].is_null());
}

}  // namespace
}  // namespace storage
