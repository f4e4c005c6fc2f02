// File models against the real database and the fake cloud: the JSON form, building from
// stored rows, the metadata commit, discovery and the recording of downloaded metadata.
#include "filesystem/file_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/tests/transfer_fixture.h"

namespace filesystem {
namespace {

using filesystem::testing::Describe;
using filesystem::testing::MetaOf;
using filesystem::testing::RandomBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These tests pin the exact bytes a file model sends to the cloud and the way it reads the answers
// back. A test either stores a file through the fixture or scripts one cloud answer, calls a
// method of the model, then compares the result with the recorded requests or the table rows.
// NewFileModel builds a model from local rows, while InitFileMetaDownloader builds models from two
// requests, first the hashes and then their details. The database is reached through the global
// drivers::SQLDB, so a test that swaps it must put it back before it counts rows.
class FileModelTest : public filesystem::testing::TransferTest {};

TEST(FileModelJson, KeysInOrderAndEmptyListIsArray) {
  FileModel m;
  // The model's own hash stays out of the JSON; the one hash in the expected text is the one
  // inside fileMeta.
  m.FileHash = "not-written";
  m.FileMeta = std::make_shared<OssFileMeta>();
  m.FileMeta->FileHash = "h<&>";
  m.FileMeta->FileSize = 10;
  m.FileMeta->ContentType = "text/plain";
  m.FileMeta->CreatorId = "01";
  m.FileMeta->CreateTime = 1700000000;
  m.FileMeta->BlockCount = 0;
  m.Compression = true;
  // The whole string is compared, so key order, the capital C of Compression and [] rather than
  // null for an empty list are all fixed here.
  EXPECT_EQ(m.toJson(),
            R"({"fileMeta":{"fileHash":"h<&>","fileSize":10,"contentType":"text/plain",)"
            R"("creatorId":"01","createTime":1700000000,"blockCount":0},"blockHashes":[],)"
            R"("Compression":true})");
  // The list is positional: a hash that occurs twice must appear twice, in block order.
  m.BlockHashes = {"a", "b", "a"};
  m.Compression = false;
  EXPECT_THAT(m.toJson(), HasSubstr(R"("blockHashes":["a","b","a"],"Compression":false})"));
}

TEST_F(FileModelTest, NewFileModelKeepsRepeatedHashesAndMetaCount) {
  std::string a = RandomBytes(1000), b = RandomBytes(700);
  // Three positions but two distinct blocks, which tells a count of positions from a count of
  // hashes.
  auto f = StoreLocal({a, b, a});
  auto m = NewFileModel(f.fileHash, true);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ((*m)->FileHash, f.fileHash);
  EXPECT_EQ((*m)->BlockHashes, f.blockHashes);
  EXPECT_EQ((*m)->BlockHashes[0], (*m)->BlockHashes[2]);
  // Counts positions, so the repeated block counts again: 3, not 2.
  EXPECT_EQ((*m)->BlocksCount, 3);
  EXPECT_EQ((*m)->Blocks->BlockList.size(), 3u);
  EXPECT_TRUE((*m)->Compression);
  ASSERT_TRUE((*m)->Done);
  // One slot lets the done value wait in the channel until somebody receives it.
  EXPECT_EQ((*m)->Done->Capacity(), 1u);
  EXPECT_FALSE((*m)->Finished.load());
  // 1000 + 700 + 1000 bytes, the repeated block counted both times.
  EXPECT_EQ((*m)->FileMeta->FileSize, 2700);
}

TEST_F(FileModelTest, NewFileModelWithoutMetadataFails) {
  // Describe only computes hashes and stores nothing, so no row exists for this file hash.
  auto m = NewFileModel(Describe({RandomBytes(10)}).fileHash, false);
  EXPECT_FALSE(m.ok());
}

// One scripted answer and what commit() must make of it. A success without a list and a success
// with an empty list are different outcomes, and an empty error on a failing case means the
// message is not compared.
struct CommitCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  std::optional<std::vector<std::string>> list;  // expected list when ok
  std::string error;                             // expected message when failing
};

TEST_F(FileModelTest, CommitAnswers) {
  // Kept in a variable because the expected error message repeats the whole response body.
  const std::string e10403 = R"({"code":10403,"msg":"Forbidden","data":null})";
  std::vector<CommitCase> cases = {
      {"20502 with data null: no list", 200, R"({"code":20502,"msg":"Missing Blocks","data":null})", true, std::nullopt, ""},
      {"20502 without data: no list", 200, R"({"code":20502,"msg":"Missing Blocks"})", true, std::nullopt, ""},
      {"20502 with []: empty list", 200, R"({"code":20502,"msg":"Missing Blocks","data":[]})", true, std::vector<std::string>{}, ""},
      {"20502 with hashes", 200, R"({"code":20502,"msg":"Missing Blocks","data":["x","y","x"]})", true, std::vector<std::string>{"x", "y", "x"}, ""},
      {"10200: accepted", 200, R"({"code":10200,"msg":"success","data":null})", true, std::nullopt, ""},
      {"10403: envelope code message", 200, e10403, false, std::nullopt,
       "commit file meta failed,status: 10403, msg: " + e10403},
      {"HTTP 500: status message", 500, "boom", false, std::nullopt, "commit file meta failed,status: 500,msg: boom"},
      {"undecodable body", 200, "not json", false, std::nullopt, ""},
  };
  auto f = StoreLocal({RandomBytes(100)});
  // One model serves all the cases, so commit() has to be repeatable whatever the previous answer
  // was.
  auto m = NewFileModel(f.fileHash, false);
  ASSERT_TRUE(m.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the answer for the one commit that follows; each round uses up its own.
    cloud_.Script("/meta/file/commit", {c.status, c.body});
    auto r = (*m)->commit();
    ASSERT_EQ(r.ok(), c.ok) << r.message();
    if (c.ok) {
      // Compares optionals, so std::nullopt and an empty vector do not pass for each other.
      EXPECT_EQ(*r, c.list);
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.message(), c.error);
    }
  }
  auto reqs = cloud_.RequestsTo("/meta/file/commit");
  // One request per case shows that commit() itself does not retry, not even after the HTTP 500.
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].Header("xtoken").value_or(""), "transfer-test-token");
  EXPECT_EQ(reqs[0].body, (*m)->toJson());
}

TEST_F(FileModelTest, CommitAgainstStatefulCloudNamesMissingThenAccepts) {
  std::string a = RandomBytes(300), b = RandomBytes(300);
  // The file has three positions, but the cloud's missing list below names each distinct hash
  // once, in order of first appearance.
  auto f = StoreLocal({a, b, a});
  auto m = NewFileModel(f.fileHash, false);
  ASSERT_TRUE(m.ok());
  auto r = (*m)->commit();
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->has_value());
  EXPECT_THAT(**r, ElementsAre(f.blockHashes[0], f.blockHashes[1]));
  // The blocks are placed straight into the cloud, so the second commit of the same model finds
  // nothing missing and returns no list.
  cloud_.PutBlock(f.blockHashes[0], a);
  cloud_.PutBlock(f.blockHashes[1], b);
  r = (*m)->commit();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(cloud_.HasFile(f.fileHash));
}

TEST_F(FileModelTest, DiscoverySendsNullForNoHashesAndNoContentType) {
  auto f = Describe({RandomBytes(50), RandomBytes(60)});
  SeedCloud(f);
  FileModels models;
  // An empty list of local hashes is sent as the JSON value null, not as [].
  auto st = models.InitFileMetaDownloader({});
  ASSERT_TRUE(st.ok()) << st.message();
  auto disc = cloud_.RequestsTo("/sync/filemeta");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0].body, "null");
  EXPECT_FALSE(disc[0].HasHeader("Content-Type"));
  EXPECT_EQ(disc[0].Header("xtoken").value_or(""), "transfer-test-token");
  // The details are asked for the files the cloud named.
  auto detail = cloud_.RequestsTo("/sync/journaldetail");
  ASSERT_EQ(detail.size(), 1u);
  // The second request carries the hashes from the first answer as a JSON array.
  EXPECT_EQ(detail[0].body, "[\"" + f.fileHash + "\"]");
  EXPECT_FALSE(detail[0].HasHeader("Content-Type"));
  ASSERT_EQ(models.Models.size(), 1u);
  const auto& m = models.Models[0];
  EXPECT_EQ(m->FileHash, f.fileHash);
  EXPECT_EQ(m->FileMeta->FileSize, f.size);
  // SeedCloud writes "cloud" as the creator where local files get "tester", so this value can only
  // come from the cloud's answer.
  EXPECT_EQ(m->FileMeta->CreatorId, "cloud");
  EXPECT_EQ(m->BlocksCount, 2);
  ASSERT_EQ(m->Blocks->BlockList.size(), 2u);
  EXPECT_EQ(m->Blocks->BlockList[1]->BlockHash, f.blockHashes[1]);
  EXPECT_EQ(m->Blocks->BlockList[1]->FileHash, f.fileHash);
  // Discovered models carry no done channel, unlike those from NewFileModel, so check the pointer
  // before waiting on one.
  EXPECT_FALSE(m->Done);
  EXPECT_FALSE(m->Compression);
}

TEST_F(FileModelTest, DiscoveryEdgeAnswers) {
  const std::string local = Describe({RandomBytes(10)}).fileHash;
  struct Case {
    const char* name;
    std::string filemeta;  // answer of /sync/filemeta
    int filemetaStatus;
    std::string detail;    // answer of /sync/journaldetail ("" = not scripted)
    std::string error;     // "" = success
    size_t models;
    int64_t blocksCount;   // of the first model
    std::string detailBody;  // expected body of the detail request ("" = not sent)
  };
  std::vector<Case> cases = {
      {"data null fails", R"({"code":10200,"msg":"","data":null})", 200, "",
       R"(assert json to type []string failed,{"code":10200,"msg":"","data":null})", 0, 0, ""},
      {"data of numbers fails", R"({"code":10200,"data":[1]})", 200, "",
       R"(assert json to type []string failed,{"code":10200,"data":[1]})", 0, 0, ""},
      {"status 502 fails", "bad gateway", 502, "", "Download block failed,status: 502", 0, 0, ""},
      {"empty list: nothing appended, detail still sent with []", R"({"code":10200,"data":[]})", 200, "", "",
       0, 0, "[]"},
      {"empty fileMeta ignores fileBlock", R"({"code":10200,"data":["f1"]})", 200,
       R"({"code":10200,"data":{"fileMeta":[],"fileBlock":[{"fileHash":"f1","blockHash":"b","blockIndex":1}]}})",
       "", 1, 0, R"(["f1"])"},
      {"blockIndex 2.9 gives 2", R"({"code":10200,"data":["f1"]})", 200,
       R"({"code":10200,"data":{"fileMeta":[{"fileHash":"f1","fileSize":5,"contentType":"t","creatorId":"c","createTime":9,"blockCount":1}],"fileBlock":[{"fileHash":"f1","blockHash":"b","blockIndex":2.9}]}})",
       "", 1, 1, R"(["f1"])"},
      {"bad fileBlock entry fails, models stay", R"({"code":10200,"data":["f1"]})", 200,
       R"({"code":10200,"data":{"fileMeta":[],"fileBlock":[{"fileHash":1,"blockHash":"b","blockIndex":1}]}})",
       R"(resp {"code":10200,"data":{"fileMeta":[],"fileBlock":[{"fileHash":1,"blockHash":"b","blockIndex":1}]}} can not assert to FileModelDetailResp)",
       1, 0, R"(["f1"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.ClearRecords();
    cloud_.Script("/sync/filemeta", {c.filemetaStatus, c.filemeta});
    if (!c.detail.empty()) cloud_.Script("/sync/journaldetail", {200, c.detail});
    FileModels models;
    auto st = models.InitFileMetaDownloader({local});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error);
    }
    auto disc = cloud_.RequestsTo("/sync/filemeta");
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(disc[0].body, "[\"" + local + "\"]");
    ASSERT_EQ(models.Models.size(), c.models);
    if (c.models > 0) {
      EXPECT_EQ(models.Models[0]->BlocksCount, c.blocksCount);
      if (c.blocksCount > 0) { EXPECT_EQ(models.Models[0]->Blocks->BlockList[0]->BlockIndex, 2); }
    }
    auto detail = cloud_.RequestsTo("/sync/journaldetail");
    if (c.detailBody.empty()) {
      EXPECT_TRUE(detail.empty());
    } else {
      ASSERT_EQ(detail.size(), 1u);
      EXPECT_EQ(detail[0].body, c.detailBody);
    }
  }
}

TEST_F(FileModelTest, InsertIntoFileMeta) {
  auto f = Describe({RandomBytes(20), RandomBytes(30)});
  FileModel m;
  m.FileHash = f.fileHash;
  m.FileMeta = std::make_shared<OssFileMeta>(MetaOf(f));
  // An empty content type must fail validation before anything reaches the table, which the count
  // of 0 confirms.
  m.FileMeta->ContentType = "";
  auto st = m.InsertIntoFileMeta();
  EXPECT_THAT(st.message(), HasSubstr("validate journal meta failed {" + f.fileHash));
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", f.fileHash), 0);

  m.FileMeta->ContentType = "application/octet-stream";
  st = m.InsertIntoFileMeta();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", f.fileHash), 1);

  // Present already: succeeds with the Info line and writes nothing.
  m.FileMeta->CreatorId = "someone else";
  st = m.InsertIntoFileMeta();
  ASSERT_TRUE(st.ok()) << st.message();
  // The fixture's log pattern puts the level before the message, hence the "info|" prefix.
  EXPECT_TRUE(Logged("info|insert oss_file_meta:fileHash [" + f.fileHash + "] exist in db,ingore it"));
  auto creator = drivers::SQLDB->SelectStr("select creatorId from oss_file_meta where fileHash = ?", f.fileHash);
  // Still the creator of the first insert: an existing row is not overwritten by the changed
  // model.
  EXPECT_EQ(creator.value(), "tester");

  auto hashes = m.GetFileMeta();
  ASSERT_TRUE(hashes.ok()) << hashes.message();
  // The table can hold rows of other tests, so only membership is checked, not the size or order
  // of the list.
  EXPECT_NE(std::find(hashes->begin(), hashes->end(), f.fileHash), hashes->end());
}

TEST_F(FileModelTest, InsertIntoFileMetaReturnsCountErrorInsteadOfInserting) {
  auto f = Describe({RandomBytes(20)});
  FileModel m;
  m.FileHash = f.fileHash;
  m.FileMeta = std::make_shared<OssFileMeta>(MetaOf(f));
  // A database nobody answers on: the count fails, and nothing may be inserted on a guess.
  auto params = drivers::TestMySQLParams();
  ASSERT_TRUE(params.ok());
  params->Host = "127.0.0.1";
  params->Port = "1";
  auto dead = drivers::SqlDb::Open(*params);
  // Open succeeds although nothing listens on the port, so the failure shows up only when the
  // count query runs.
  ASSERT_TRUE(dead.ok()) << dead.message();
  (*dead)->TraceOff();
  // The global holds a plain pointer; dead keeps the connection object alive until the end of the
  // test.
  drivers::SQLDB = dead->get();
  auto st = m.InsertIntoFileMeta();
  // Restored before the checks, because CountRows queries through the same global.
  drivers::SQLDB = db_.get();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(CountRows("select count(*) from oss_file_meta where fileHash = ?", f.fileHash), 0);
}

}  // namespace
}  // namespace filesystem

namespace filesystem {
namespace {

// The detail answer's code is an int: one beyond it is no answer, not a code cut down to 10200.
TEST(FileModelDetailResp, CodeBeyondAnIntIsRefused) {
  auto ok = ParseFileModelDetailResp(R"({"code":10200,"msg":"ok","data":null})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Code, 10200);
  for (const char* body : {R"({"code":4294977496})", R"({"code":18446744073709551615})", R"({"code":10200.5})"})
    EXPECT_FALSE(ParseFileModelDetailResp(body).has_value()) << body;
}

}  // namespace
}  // namespace filesystem
