// The "/ready" and "/storage" lecture routes on a real listener: bare statuses where the
// routes answer failures without a body, envelopes where they answer with one, the token
// rule, submissions, the manual-sync slot, the library list and the file downloads.
#include "apps/ready/routes.h"

#include <gtest/gtest.h>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/sync.h"
#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "apps/ready/lecture/trans_client.h"
#include "apps/ready/uploader.h"
#include "apps/storage/storage.h"
#include "cons/cons.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/file_meta.h"
#include "filesystem/meta/journal.h"
#include "testsupport/fake_cloud.h"
#include "web/context.h"
#include "web/middleware.h"
#include "web/server.h"

namespace ready {
namespace {

using lecturetest::CloudTest;
using lecturetest::LogCapture;
using lecturetest::ScratchDir;
using lecturetest::Unique;

// What Do hands back. Do fills it from a braced list, so the order status, body, headers has to
// stay as it is.
struct Reply {
  int status = 0;
  std::string body;
  utils::HttpHeader headers;
};

// The exact body expected for a code with its standard text and no extra data. Tests compare whole
// bodies with it, so a changed message or an added field fails them.
std::string Envelope(int code) { return cons::EncodeEnvelope(code, cons::StatusText(code)); }

// Runs the storage and ready route groups on a listener of its own for each test, with the fake
// cloud and database of CloudTest behind them. Requests go through Do. Accepted submissions stay
// on the uploader's queue, where the test pops and checks them. Tests note the ids of the rows
// they create in submissions_ and lectures_, and TearDown deletes those rows.
class RoutesTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    config::CONFIGS.AccessToken = "route-token";
    router_.Use(web::HeaderMiddleware());
    // Storage is registered before ready. GroupsRegisterTheirRoutesInOrder compares the full route
    // list in this order.
    web::RouteGroup storage = router_.Group("/storage");
    StorageRouters(storage);
    web::RouteGroup readyGroup = router_.Group("/ready");
    ReadyRouters(readyGroup);
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system pick a free port, so the real one can be read only after Start.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
    storage::InitStorageMgr();
    UploaderSettings s;
    s.pause = std::chrono::milliseconds(3600000);  // jobs stay on the queue to be looked at
    // Unlike the end-to-end fixture, startUploadWorkers is not called here.
    uploader_ = std::make_unique<LectureUploader>(s);
    // The global is a plain pointer to an object the fixture owns, so TearDown has to clear it
    // before uploader_ is destroyed.
    LECTURE_UPLOADER = uploader_.get();
  }
  void TearDown() override {
    // The server stops first, so that no request is being handled when the global pointer becomes
    // null.
    server_->Stop();
    LECTURE_UPLOADER = nullptr;
    // One submission has rows in two tables under the same contentId, and both are removed.
    for (const auto& id : submissions_) {
      drivers::SQLDB->Exec("delete from lecture_submit_local where contentId = ?", id);
      drivers::SQLDB->Exec("delete from lecture_content_local where contentId = ?", id);
    }
    for (const auto& id : lectures_) drivers::SQLDB->Exec("delete from biz_lecture_meta where lectureId = ?", id);
    CloudTest::TearDown();
  }

  // Sends one request to the test server and returns whatever status comes back; only a failed
  // exchange counts as a test failure. An empty form sends neither body nor content type, which is
  // how the tests post nothing at all.
  Reply Do(const std::string& method, const std::string& pathAndQuery, const std::string& form = "",
           const std::string& host = "") {
    utils::WebPage wp;
    wp.Url = base_ + pathAndQuery;
    wp.Method = method;
    if (!form.empty()) {
      wp.BodyType = "application/x-www-form-urlencoded";
      wp.Body = std::make_shared<utils::StringReader>(form);
    }
    // Only the header changes. The connection still goes to the local listener in base_.
    if (!host.empty()) wp.SetHeader("Host", host);
    EXPECT_TRUE(wp.DoRequest().ok()) << pathAndQuery;
    return {wp.StatusCode, wp.RespBody, wp.RespHeader};
  }

  // Adds a lecture row whose meta text decodes, and notes its id for deletion. The meta repeats
  // the row's own id because the library list is checked by the lectureId in its JSON. Callers
  // choose createTime to steer the position in the list.
  std::string InsertLecture(int64_t createTime) {
    lecture::Lecture l;
    l.LectureId = Unique("rl-");
    l.CreateTime = createTime;
    l.Meta = R"({"lectureId":")" + l.LectureId + R"(","name":"n","content":[]})";
    EXPECT_TRUE(l.Insert().ok());
    lectures_.push_back(l.LectureId);
    return l.LectureId;
  }

  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
  std::unique_ptr<LectureUploader> uploader_;
  // Ids of rows the test made. A test that pops an accepted job has to add its contentId here, or
  // the rows outlive the test.
  std::vector<std::string> submissions_, lectures_;
};

TEST_F(RoutesTest, GoSavesAndQueuesWithoutToken) {
  ScratchDir rec;
  lecturetest::WriteFile(rec / "v.mp4", "v");
  lecturetest::WriteFile(rec / "m.model", "m");
  // With no recording folders set, files in any folder are accepted, including this scratch one.
  lecture::SetRecordedFileRoots({});
  std::string name = Unique("go-");
  // The submission claims the status SUCCEEDED. The row read back below has to say ADDED, so a
  // client can't set its own status.
  std::string content = R"({"name":")" + name + R"(","priority":-5,"status":"SUCCEEDED","content":[{"videoName":")" +
                        (rec / "v.mp4") + R"(","modelName":")" + (rec / "m.model") + R"(","duration":30}]})";
  // FormEncode turns the pair into "x=" and the encoded value; substr(2) drops those two
  // characters and leaves the bare value to put after "content=".
  Reply r = Do("POST", "/ready/go", "content=" + lecture::FormEncode({{"x", content}}).substr(2));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Envelope(10200));
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");

  // Pop gives the job and its priority. The job tests false when the queue is empty, hence the
  // assertion before it is used.
  auto [job, prio] = uploader_->queue.Pop();
  ASSERT_TRUE(job);
  EXPECT_EQ(prio, -5);
  submissions_.push_back((*job)->LectureSubmit->ContentId);
  EXPECT_EQ((*job)->LectureSubmit->LectureName, name);
  ASSERT_EQ((*job)->LectureContent.size(), 1u);
  // Read from the database rather than from the job, to show that the submission was saved as well
  // as queued.
  lecture::LectureSubmitLocal row;
  ASSERT_TRUE(drivers::SQLDB->SelectOne(row, "select * from lecture_submit_local where contentId = ?",
                                        (*job)->LectureSubmit->ContentId).ok());
  EXPECT_EQ(row.Status, "ADDED");
  EXPECT_EQ(row.Priority, -5);
}

// Each refusal has to be a bare 400 that leaves neither a row nor a job behind. One accepted
// submission at the end gives the counts something to find.
TEST_F(RoutesTest, GoRefusals) {
  LogCapture logs;
  ScratchDir rec, other;
  lecturetest::WriteFile(rec / "v.mp4", "v");
  lecturetest::WriteFile(other / "secret", "s");
  std::string name = Unique("bad-");
  auto form = [](const std::string& content) { return "content=" + lecture::FormEncode({{"x", content}}).substr(2); };
  // The model path is always a file that exists, so the video path alone decides the outcome.
  auto submission = [&](const std::string& video) {
    return R"({"name":")" + name + R"(","content":[{"videoName":")" + video + R"(","modelName":")" + (rec / "v.mp4") +
           R"("}]})";
  };
  struct Case {
    std::string body;
    int status;
  };
  lecture::SetRecordedFileRoots({});
  // In turn: no body, blank content, JSON cut short, a text where appId needs a number, a missing
  // file, a device, a folder, and a priority one above the largest 64-bit signed value,
  // 9223372036854775807.
  for (const Case& c : std::vector<Case>{{"", 400},
                                         {form("   "), 400},
                                         {form("{\"name\":"), 400},
                                         {form(R"({"appId":"x"})"), 400},
                                         {form(submission(rec / "missing.mp4")), 400},
                                         {form(submission("/dev/zero")), 400},
                                         {form(submission(rec.path())), 400},
                                         {form(R"({"name":")" + name + R"(","priority":9223372036854775808})"), 400}}) {
    Reply r = Do("POST", "/ready/go", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.empty()) << c.body;
  }
  // The rejected text is logged as it was received, after form decoding.
  EXPECT_TRUE(logs.Has("error|Error Json string: {\"name\":"));
  // With recording folders set, a file outside them is refused.
  lecture::SetRecordedFileRoots({rec.path()});
  // This file exists and is a regular file, so only the folder rule can refuse it.
  EXPECT_EQ(Do("POST", "/ready/go", form(submission(other / "secret"))).status, 400);
  EXPECT_EQ(Do("POST", "/ready/go", form(submission(rec / "v.mp4"))).status, 200);
  // The roots are shared by the whole process, so they are cleared again for later tests.
  lecture::SetRecordedFileRoots({});
  // Only the submission of v.mp4 under the allowed folder was saved; the refused ones with the
  // same name left no row.
  EXPECT_EQ(drivers::SQLDB->SelectInt("select count(*) from lecture_submit_local where lectureName = ?", name).value(), 1);
  auto [job, prio] = uploader_->queue.Pop();
  ASSERT_TRUE(job);
  submissions_.push_back((*job)->LectureSubmit->ContentId);
  // The one accepted job was popped above, so an empty queue now shows that no refused submission
  // was queued.
  EXPECT_FALSE(uploader_->queue.Pop().first);
}

// With the transcoding service's `local` option the video path is the service's: only the
// model file, which this server reads, must be here.
TEST_F(RoutesTest, GoInLocalModeChecksOnlyTheModel) {
  ScratchDir rec;
  lecturetest::WriteFile(rec / "m.model", "m");
  lecture::SetRecordedFileRoots({});
  // Starts from default settings, so that options set by another test can't affect the checks.
  config::CONFIGS.Brellmox = config::Brellmox{};
  config::CONFIGS.Brellmox.Local = true;
  std::string name = Unique("local-");
  auto form = [&](const std::string& model) {
    std::string content = R"({"name":")" + name + R"(","content":[{"videoName":"/on/the/service/v.mp4","modelName":")" +
                          model + R"("}]})";
    return "content=" + lecture::FormEncode({{"x", content}}).substr(2);
  };
  EXPECT_EQ(Do("POST", "/ready/go", form(rec / "missing.model")).status, 400);
  EXPECT_EQ(Do("POST", "/ready/go", form(rec / "m.model")).status, 200);
  config::CONFIGS.Brellmox.Local = false;
  // The same form was accepted two lines earlier. With local mode off, the video path has to exist
  // on this server and doesn't. The option is read at each request, with no restart needed.
  EXPECT_EQ(Do("POST", "/ready/go", form(rec / "m.model")).status, 400);
  auto [job, prio] = uploader_->queue.Pop();
  ASSERT_TRUE(job);
  submissions_.push_back((*job)->LectureSubmit->ContentId);
  // Three submissions were sent and one accepted, so a second Pop has to find nothing.
  EXPECT_FALSE(uploader_->queue.Pop().first);
}

// One manual sync may run at a time. The first request takes the slot and is answered while the
// sync still runs, a second is told to try again, and a third succeeds once the slot is free.
TEST_F(RoutesTest, ManualSyncTokenAndSlot) {
  // The lecturer sync holds the cloud for a while, so the slot stays taken.
  std::atomic<bool> release{false};
  cloud_.Cloud().Handle("POST", "/lecturer/meta/sync", [&](web::Context& c, const testsupport::RecordedRequest&) {
    // Waits for release in steps of 10 ms, at most 500 of them, so about 5 seconds. The limit
    // keeps a failed test from holding the server for good.
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.JSON(200, testsupport::Envelope(10200, "ok"));
  });
  cloud_.Cloud().Script("POST", "/lecture/meta/sync", {200, testsupport::Envelope(10200, "ok")});
  // No token, empty, blank, the right token with a trailing space, and a wrong one. The fourth
  // shows that the token is compared without trimming.
  for (const char* q : {"", "?token=", "?token=%20%20", "?token=route-token%20", "?token=wrong"}) {
    Reply r = Do("GET", std::string("/ready/sync/lecture") + q);
    // This route reports a bad token as code 10403 inside a 200 reply, unlike the storage routes,
    // which answer a bare 401.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Envelope(10403)) << q;
  }
  Reply first = Do("GET", "/ready/sync/lecture?token=route-token");
  EXPECT_EQ(first.body, Envelope(10200));
  Reply second = Do("GET", "/ready/sync/lecture?token=route-token");
  // A taken slot is not an error for the client: the code is still 10200 and only the added text
  // differs.
  EXPECT_EQ(second.body,
            cons::EncodeEnvelope(10200, cons::StatusText(10200), std::string("manual lecture sync is working, please try again")));
  release.store(true);
  // The slot is freed when the sync ends.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Size is 0 when the slot is free. On timeout the loop just ends, and the checks below then
  // fail.
  while (std::chrono::steady_clock::now() < until && lecture::SinalManual->Size() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Still one call, so the request that found the slot taken started no sync of its own.
  EXPECT_EQ(cloud_.Cloud().Count("/lecture/meta/sync"), 1u);
  EXPECT_EQ(Do("GET", "/ready/sync/lecture?token=route-token").body, Envelope(10200));
  // The sync task ends (and frees the slot) before the fake cloud and the logger go.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The handler holds a reference to the local variable release, so the test must not return while
  // a sync could still call it. This second sync isn't held up, because release is already true.
  while (std::chrono::steady_clock::now() < until && lecture::SinalManual->Size() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lecture::SinalManual->Size(), 0u);
  // A free slot shows only that the sync gave it back; the short pause lets its last steps finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(RoutesTest, StorageTokenFailuresAreBare401) {
  for (const char* path : {"/storage/lecture/list", "/storage/lecture/deleted", "/storage/lecture/videoDownload",
                           "/storage/lecture/modelDownload"}) {
    // No token, a wrong one, and the right one followed by a space, which has to be refused too.
    for (const char* q : {"", "?token=x", "?token=route-token%20"}) {
      Reply r = Do("GET", std::string(path) + q);
      EXPECT_EQ(r.status, 401) << path << q;
      EXPECT_TRUE(r.body.empty()) << path << q;
    }
  }
}

// Checks the order, the deleted rows and the base URL of the list together.
TEST_F(RoutesTest, ListGivesHlsBaseUrlOfTheHostWithoutPort) {
  // Both times lie in late 2099, so these rows come before ordinary ones left in the shared
  // database. The list runs from newest to oldest, so b (4100000001) is at index 0 and a at index
  // 1.
  std::string a = InsertLecture(4100000000), b = InsertLecture(4100000001);
  lecture::Lecture deleted;
  deleted.LectureId = a;
  ASSERT_TRUE(deleted.Delete().ok());  // a deleted lecture is still listed
  Reply r = Do("GET", "/storage/lecture/list?token=route-token", "", "lectures.example:8823");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["code"], 10200);
  ASSERT_TRUE(j["data"].is_array());
  ASSERT_GE(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][0]["lectureId"], b);
  EXPECT_EQ(j["data"][1]["lectureId"], a);
  // The base URL comes from the request's Host header with ":8823" removed, so it is the same for
  // each lecture listed.
  for (const auto& l : j["data"]) EXPECT_EQ(l["hlsBaseUrl"], "http://lectures.example/hls");
  // The envelope is indented by four spaces.
  EXPECT_NE(r.body.find("\n    \"code\": 10200"), std::string::npos) << r.body.substr(0, 80);
}

// A row whose meta text is empty or not a lecture is left out with one Error line naming it;
// the others are listed.
TEST_F(RoutesTest, ListLeavesOutRowsWhoseMetaDoesNotDecode) {
  LogCapture logs;
  std::string good = InsertLecture(1000);
  std::vector<std::string> bad;
  // Empty text, text that isn't JSON, an object with a field of the wrong type, and an array in
  // place of an object.
  for (const char* meta : {"", "not json", R"({"appId":"x"})", "[1]"}) {
    lecture::Lecture l;
    l.LectureId = Unique("badmeta-");
    l.CreateTime = 1001;
    l.Meta = meta;
    // Insert accepts any meta text; the decoding that fails here happens when the list is built.
    ASSERT_TRUE(l.Insert().ok());
    lectures_.push_back(l.LectureId);
    bad.push_back(l.LectureId);
  }
  Reply r = Do("GET", "/storage/lecture/list?token=route-token");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  std::vector<std::string> ids;
  for (const auto& l : j["data"]) ids.push_back(l["lectureId"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), good), ids.end());
  for (const auto& id : bad) {
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    // The id is part of the searched text, so this counts the lines for one row and not for all
    // bad rows together.
    EXPECT_EQ(logs.Count("error|lecture " + id + " left out of the library"), 1) << id;
  }
}

TEST_F(RoutesTest, ListHostHeaders) {
  // At least one row is needed, or the loop over the listed lectures would check nothing.
  InsertLecture(1002);
  struct Case {
    std::string host;
    int status;
    std::string base;
  };
  // An IPv6 address keeps its brackets and loses its port. A port that isn't a number, or a user
  // part before the host, gives a bare 500.
  for (const Case& c : std::vector<Case>{{"[::1]:8823", 200, "http://[::1]/hls"},
                                         {"example.org:abc", 500, ""},
                                         {"user@host:1", 500, ""}}) {
    Reply r = Do("GET", "/storage/lecture/list?token=route-token", "", c.host);
    ASSERT_EQ(r.status, c.status) << c.host;
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    auto j = nlohmann::json::parse(r.body);
    ASSERT_FALSE(j["data"].empty());
    for (const auto& l : j["data"]) EXPECT_EQ(l["hlsBaseUrl"], c.base) << c.host;
  }
}

TEST_F(RoutesTest, DeletedRoute) {
  std::string id = InsertLecture(1);
  // The encoded space decodes to a blank id, which is refused as a bad request. An unknown id, by
  // contrast, gives 500.
  EXPECT_EQ(Do("GET", "/storage/lecture/deleted?token=route-token&lectureId=%20").status, 400);
  Reply missing = Do("GET", "/storage/lecture/deleted?token=route-token&lectureId=" + Unique("none-"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.empty());
  Reply ok = Do("GET", "/storage/lecture/deleted?token=route-token&lectureId=" + id);
  EXPECT_EQ(ok.body, Envelope(10200));
  // The row is only marked, not removed, which is why the list can still show deleted lectures.
  EXPECT_EQ(drivers::SQLDB->SelectInt("select isDeleted from biz_lecture_meta where lectureId = ?", id).value(), 1);
}

TEST_F(RoutesTest, Downloads) {
  // A stored file with a journal entry, through the storage manager.
  std::string content = Unique("lecture video ") + std::string(20000, 'x');
  utils::StringReader r(content);
  // Put stores the bytes and returns their hash. A download by name also needs the journal entry
  // made below, which ties the name to that hash.
  auto hash = storage::STORAGEMGR->Put(storage::StorageFile(r, "01"));
  ASSERT_TRUE(hash.ok()) << hash.message();
  std::string name = Unique("dl") + ".mp4";
  meta::BizFileJournal j;
  j.New(name, *hash, "01", "/root/lecture");
  ASSERT_TRUE(storage::STORAGEMGR->Create(j).ok());

  // Both routes find the file by its journal name alone, so the model route serves an .mp4 just as
  // well.
  for (const char* route : {"videoDownload?videoName=", "modelDownload?modelName="}) {
    Reply got = Do("GET", std::string("/storage/lecture/") + route + name + "&token=route-token");
    ASSERT_EQ(got.status, 200) << route;
    EXPECT_EQ(got.body, content);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got.headers.Get("Content-Disposition"), "attachment; filename=" + name);
  }
  EXPECT_EQ(Do("GET", "/storage/lecture/videoDownload?token=route-token&videoName=").status, 400);
  EXPECT_EQ(Do("GET", "/storage/lecture/modelDownload?token=route-token&modelName=%20").status, 400);
  // A name that was given but has no journal entry is a 500, while the blank names above are 400.
  EXPECT_EQ(Do("GET", "/storage/lecture/videoDownload?token=route-token&videoName=" + Unique("none")).status, 500);

  // A file of no blocks: an empty body.
  std::string emptyHash = Unique("emptyhash-");
  // The metadata and journal rows are inserted directly, which gives a file with metadata but no
  // block rows.
  meta::OssFileMeta fm;
  fm.FileHash = emptyHash;
  ASSERT_TRUE(drivers::SQLDB->Insert(fm).ok());
  std::string emptyName = Unique("empty") + ".mp4";
  meta::BizFileJournal e;
  e.New(emptyName, emptyHash, "01", "/root/lecture");
  ASSERT_TRUE(e.Insert().ok());
  Reply empty = Do("GET", "/storage/lecture/videoDownload?token=route-token&videoName=" + emptyName);
  // Having no blocks is not an error: the reply is 200 with nothing in it.
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.empty());

  // A journal entry whose file has no metadata row.
  std::string orphan = Unique("orphan") + ".mp4";
  meta::BizFileJournal o;
  // The hash is made up and has no metadata row, so the name is found but the file behind it
  // isn't, giving 500.
  o.New(orphan, Unique("nohash-"), "01", "/root/lecture");
  ASSERT_TRUE(o.Insert().ok());
  EXPECT_EQ(Do("GET", "/storage/lecture/modelDownload?token=route-token&modelName=" + orphan).status, 500);
}

// A stored file of two blocks (4 MiB and a tail), under `name` in the lecture folder; its hash.
std::string StoreLectureFile(const std::string& content, const std::string& name) {
  utils::StringReader r(content);
  auto hash = storage::STORAGEMGR->Put(storage::StorageFile(r, "01"));
  EXPECT_TRUE(hash.ok()) << hash.message();
  meta::BizFileJournal j;
  // If Put failed, the failure is already recorded and the entry gets an empty hash; the helper
  // carries on instead of stopping the test.
  j.New(name, hash.ok() ? *hash : "", "01", "/root/lecture");
  EXPECT_TRUE(storage::STORAGEMGR->Create(j).ok());
  return hash.ok() ? *hash : "";
}

// The block hashes of a stored file, first block first, since callers index them by position. A
// failed lookup gives an empty list, so callers assert the size before indexing.
std::vector<std::string> BlockHashes(const std::string& fileHash) {
  block::FileBlocks fbs;
  fbs.FileHash = fileHash;
  auto hashes = fbs.GetByFileHash();
  EXPECT_TRUE(hashes.ok());
  return hashes.ok() ? *hashes : std::vector<std::string>{};
}

// Names in "Content-Disposition" lose every control byte; a large file streams whole; a block
// without its row answers a bare 500 before any byte; a block damaged in the object store cuts
// the reply instead of ending it as if whole.
TEST_F(RoutesTest, DownloadsStreamBlocksAndKeepHeadersSafe) {
  const std::string tag = Unique("big");
  // Both blocks carry the tag: block rows are shared by every test, object stores are not.
  std::string content = tag + std::string(4 * 1024 * 1024 + 5000 - tag.size(), 'b');
  // Offset 4194304 is the first byte of the second block. The replaced stretch has the tag's own
  // length, so the total stays 4199304 bytes and the second block holds 5000.
  content.replace(4 * 1024 * 1024, tag.size(), tag);
  // A tab, a DEL and a control byte are in the stored name. The space after them is ordinary and
  // has to survive in the header.
  std::string name = tag + "\t\x7f\x01 x.mp4";
  std::string hash = StoreLectureFile(content, name);
  ASSERT_EQ(BlockHashes(hash).size(), 2u);
  // The name is form-encoded so that the control bytes and the space reach the server intact in
  // the query.
  Reply got = Do("GET", "/storage/lecture/videoDownload?token=route-token&videoName=" + lecture::FormEncode({{"x", name}}).substr(2));
  ASSERT_EQ(got.status, 200);
  // Compared with == so that a mismatch prints the size received and not two texts of 4 MiB.
  EXPECT_TRUE(got.body == content) << got.body.size();
  EXPECT_EQ(got.headers.Get("Content-Disposition"), "attachment; filename=" + tag + " x.mp4");
  EXPECT_EQ(got.headers.Get("Content-Length"), std::to_string(content.size()));

  // The second block's blob replaced by other bytes of the same size.
  std::string damagedName = Unique("damaged") + ".mp4";
  std::string dTag = Unique("dmg");
  std::string damaged = dTag + std::string(4 * 1024 * 1024 + 300, 'd');
  damaged.replace(4 * 1024 * 1024, dTag.size(), dTag);
  std::string dHash = StoreLectureFile(damaged, damagedName);
  auto dBlocks = BlockHashes(dHash);
  ASSERT_EQ(dBlocks.size(), 2u);
  // Has exactly the length of the second block, so a check of sizes alone would not notice the
  // swap; the content has to be checked.
  std::string other = ambry_.Seed(std::string(damaged.size() - 4 * 1024 * 1024, 'z'));
  // Points the second block's row at the other blob. The first block stays good, so the damage is
  // met only after the reply can have begun.
  ASSERT_TRUE(drivers::SQLDB->Exec("update oss_block_meta set ossId = ? where blockHash = ?", other, dBlocks[1]).ok());
  // Do isn't used here because it expects the exchange to succeed, and this one may be cut off.
  utils::WebPage wp;
  wp.Url = base_ + "/storage/lecture/modelDownload?token=route-token&modelName=" + damagedName;
  utils::Status st = wp.DoRequest();
  // Either outcome is accepted: the client reports an error, or it returns fewer bytes than the
  // file has. A full-length body with no error would mean the damage went unnoticed.
  EXPECT_TRUE(!st.ok() || wp.RespBody.size() < damaged.size()) << wp.RespBody.size();

  // The first block's row gone: a bare 500, nothing of the file sent.
  ASSERT_TRUE(drivers::SQLDB->Exec("delete from oss_block_meta where blockHash = ?", dBlocks[0]).ok());
  Reply missing = Do("GET", "/storage/lecture/modelDownload?token=route-token&modelName=" + damagedName);
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.body.empty());
}

TEST_F(RoutesTest, GroupsRegisterTheirRoutesInOrder) {
  std::vector<std::string> got;
  for (const auto& r : router_.Routes()) got.push_back(r.method + " " + r.pattern);
  // The whole list is compared, so adding, dropping or moving a route in either group means
  // changing this test.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "GET /storage/lecture/list", "GET /storage/lecture/deleted", "GET /storage/lecture/videoDownload",
                     "GET /storage/lecture/modelDownload", "GET /storage/lecture/image",
                     "GET /storage/lecture/getImageByName", "POST /storage/user/login", "POST /ready/go",
                     "GET /ready/sync/lecture"}));
  // The picture and login handlers answer a missing value with a bare 400.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/storage/lecture/image?id=%20"}, {"GET", "/storage/lecture/getImageByName"},
           {"POST", "/storage/user/login"}}) {
    Reply r = Do(method, path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
}

// Calls HostName directly, with no server or database, and covers more forms of the header than
// the list route test.
TEST(HostNameTest, HostHeaders) {
  struct Case {
    std::string header;
    bool ok;
    std::string host;
  };
  // The port is optional, may be empty after the colon, and otherwise has to be all digits, so
  // "8a" is refused. Brackets stay part of the host. A slash, an at sign, a question mark or a
  // space makes the header invalid.
  for (const Case& c : std::vector<Case>{{"example.com:8823", true, "example.com"},
                                         {"10.0.0.5", true, "10.0.0.5"},
                                         {"[::1]:8823", true, "[::1]"},
                                         {"[::1]", true, "[::1]"},
                                         {"example.org:", true, "example.org"},
                                         {"example.org:abc", false, ""},
                                         {"example.org:8a", false, ""},
                                         {"a/b", false, ""},
                                         {"user@host:1", false, ""},
                                         {"host?x=1", false, ""},
                                         {"bad host", false, ""}}) {
    std::string h;
    EXPECT_EQ(HostName(c.header, h), c.ok) << c.header;
    // The output is compared only on success; what h holds after a refusal is not checked.
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.header;
    }
  }
}

}  // namespace
}  // namespace ready
