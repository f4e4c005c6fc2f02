// The anchor routes over HTTP against the real test MariaDB.
#include "apps/live/anchor/anchor.h"

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/live/tests/httptest.h"
#include "apps/live/tests/testlog.h"
#include "models/models.h"
#include "web/middleware.h"
#include "web/router.h"
#include "web/server.h"

namespace anchor {
namespace {

using livetest::Reply;
using ::testing::HasSubstr;

// Drives the query, upload and download handlers through an HTTP server in the test process, then
// checks the answers, the log and the rows of sync_anchor. The fixture gives a test its own
// server, application id and room, so tests can share one table without meeting each other's rows.
// Payloads depend only on size and seed, so an expected blob can be rebuilt instead of kept. Seeds
// tell blobs apart only beyond 256 bytes, because the first 256 are the values 0 to 255 whatever
// the seed.
std::string Blob(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(i < 256 ? i : (x >> 16));  // every byte value first
  }
  return s;
}

struct Row {
  int64_t appId = 0;
  std::string roomName, fileName, file, createTime;
  int64_t fileSize = 0;
};

// The limit setting and drivers::SQLDB are process-wide, so both are set again before each test; a
// value left by an earlier test would otherwise decide which uploads are refused.
class AnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = livetest::TestDb();
    ASSERT_NE(db_, nullptr);
    // The handlers take only a web::Context, so the database reaches them through this global and
    // not through an argument.
    drivers::SQLDB = db_;
    SetMaxUploadBytes(0);
    ResetServerLimit();
    router_.Use(web::Recovery());
    router_.Use(web::HeaderMiddleware());
    auto g = router_.Group("/sync");
    g.GET("/anchor/query/:app/:room", QuerySeriesMapService);
    // The limit is attached to this route alone, as in the real route table; without it the 413
    // checks would not exercise the streaming bound.
    g.POST("/anchor/upload", UploadSeriesMapService, {UploadLimit()});
    g.GET("/anchor/download/:app/:room", DownloadSeriesMapService);
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system pick a free port, so the real number can be read only after Start has
    // succeeded.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    port_ = server_->Port();
    app_ = livetest::UniqueApp();
    room_ = livetest::Unique("room-");
  }
  // The server stops first so that no handler is still using the database while the handle is put
  // back and the rows are deleted. Deleting by application id alone also covers the extra rooms a
  // test made up, such as room_ + "-b".
  void TearDown() override {
    server_->Stop();
    drivers::SQLDB = db_;
    db_->Exec("delete from sync_anchor where appId = ?", app_);
  }

  // `field` is the name of the file part. Passing another name, such as "other", gives a
  // well-formed form that lacks the expected file.
  Reply Upload(const std::string& app, const std::string& room, const std::string& content,
               const std::string& field = "uploadfile") {
    livetest::Headers fields;
    fields.push_back({"app", app});
    fields.push_back({"room", room});
    return livetest::Do(port_, "POST", "/sync/anchor/upload", {{"Content-Type", livetest::MultipartType()}},
                        livetest::Multipart(fields, {{field, "anchor.bin", content}}));
  }
  Reply Upload(const std::string& content) { return Upload(std::to_string(app_), room_, content); }
  // Both values are escaped because the tests also send blanks, and a raw space would break the
  // request line.
  Reply Query(const std::string& app, const std::string& room) {
    return livetest::Get(port_, "/sync/anchor/query/" + livetest::Escape(app) + "/" + livetest::Escape(room));
  }
  Reply Download(const std::string& app, const std::string& room) {
    return livetest::Get(port_, "/sync/anchor/download/" + livetest::Escape(app) + "/" + livetest::Escape(room));
  }
  // Reads through db_ and not through drivers::SQLDB, so the table can still be inspected when the
  // handlers' own connection is down. The select is checked with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::vector<Row> Rows(int64_t app, const std::string& room) {
    std::vector<models::SyncAnchor> rows;
    EXPECT_TRUE(db_->Select(rows, "select * from sync_anchor where appId = ? and roomName = ?", app, room).ok());
    std::vector<Row> out;
    for (auto& r : rows) out.push_back({r.AppId, r.RoomName, r.FileName, r.File, r.CreateTime, r.FileSize});
    return out;
  }
  std::vector<Row> Rows() { return Rows(app_, room_); }

  drivers::SqlDb* db_ = nullptr;
  // Declared before server_, so it is destroyed after the server that was built from it.
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
  int64_t app_ = 0;
  std::string room_;
};

TEST(AnchorHelpers, ParseAppIdAndBlank) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // The two ends of the range differ: 9223372036854775808 is refused, yet the same digits with a
  // minus sign are accepted. A parser that reads the digits as a positive int64_t and negates
  // afterwards would fail the INT64_MIN case.
  const Case cases[] = {
      {"7", true, 7},
      {"+7", true, 7},
      {"-7", true, -7},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-7", false, 0},
      {" 7", false, 0},
      {"7 ", false, 0},
      {"7a", false, 0},
      {"0x7", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseAppId(c.text, &v), c.ok) << "'" << c.text << "'";
    if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
  }
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  // A no-break space and an ideographic space take several bytes each in UTF-8, so a byte-wise
  // ASCII trim would not pass this.
  EXPECT_TRUE(IsBlank("\u00a0\u3000"));
  EXPECT_FALSE(IsBlank(" x "));
}

TEST_F(AnchorTest, UploadQueryDownloadRoundTrip) {
  EXPECT_EQ(livetest::ParseEnvelope(Query(std::to_string(app_), room_)).data,
            nlohmann::json::parse(R"({"is_empty":true})"));

  const std::string blob = Blob(300000);
  // Taken before the upload, because the stored file name carries the Unix time in seconds and
  // must fall between this moment and the check below.
  const int64_t before = std::time(nullptr);
  Reply up = Upload(blob);
  auto env = livetest::ParseEnvelope(up);
  EXPECT_EQ(env.code, 10200);
  EXPECT_TRUE(env.data.is_null());

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fileSize, 300000);
  EXPECT_EQ(rows[0].file, blob);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rows[0].fileName, m, std::regex(R"((\d+)\.bat)"))) << rows[0].fileName;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), std::time(nullptr));

  EXPECT_EQ(livetest::ParseEnvelope(Query(std::to_string(app_), room_)).data,
            nlohmann::json::parse(R"({"is_empty":false})"));
  // The room must match in full: a name that merely starts with a stored room counts as absent.
  EXPECT_EQ(livetest::ParseEnvelope(Query(std::to_string(app_), room_ + "-other")).data,
            nlohmann::json::parse(R"({"is_empty":true})"));

  // The download handler writes a line to standard output. It can be captured here because the
  // server runs in this same process.
  testing::internal::CaptureStdout();
  Reply down = Download(std::to_string(app_), room_);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("app " + std::to_string(app_) + ", room " + room_ + " \n"));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body(), blob);
  EXPECT_EQ(down.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(down.count("Content-Disposition"), 1);
  EXPECT_EQ(down.header("Content-Disposition"), "filename=\"" + rows[0].fileName + "\"");
  EXPECT_EQ(down.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(AnchorTest, SecondUploadReplacesContentAndKeepsRow) {
  ASSERT_EQ(livetest::Code(Upload(Blob(1000, 1))), 10200);
  auto first = Rows();
  ASSERT_EQ(first.size(), 1u);
  // A stored creation time that the update must leave alone.
  ASSERT_TRUE(db_->Exec("update sync_anchor set createTime = ?, fileName = ? where appId = ? and roomName = ?",
                        "2001-02-03T04:05:06Z", "1.bat", app_, room_)
                  .ok());
  // The second blob is shorter than the first, 777 bytes after 1000, so a tail left over from the
  // old content would show.
  ASSERT_EQ(livetest::Code(Upload(Blob(777, 2))), 10200);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file, Blob(777, 2));
  EXPECT_EQ(rows[0].fileSize, 777);
  // The name was set to "1.bat" above because two uploads within one second may get the same
  // time-based name; comparing with the first real name could then fail by chance.
  EXPECT_NE(rows[0].fileName, "1.bat");
  EXPECT_EQ(rows[0].createTime, "2001-02-03T04:05:06Z");
  Reply down = Download(std::to_string(app_), room_);
  EXPECT_EQ(down.body(), Blob(777, 2));
  EXPECT_EQ(down.header("Content-Disposition"), "filename=\"" + rows[0].fileName + "\"");
}

TEST_F(AnchorTest, UploadRefusals) {
  auto log = live::Capture();
  const std::string app = std::to_string(app_);
  struct Case {
    std::string what;
    std::function<Reply()> send;
    int status;
    std::string logLine;  // "" = nothing logged
  };
  // The log lines fix the order of the checks: a blank application id is reported as empty, so
  // blankness is tested before the digits are parsed, while "12ab" fails the parse silently. "0"
  // parses and is refused only when the row is saved, hence 500 and not 400.
  const std::vector<Case> cases = {
      {"app with letters", [&] { return Upload("12ab", room_, "x"); }, 400, ""},
      {"app blank", [&] { return Upload("  ", room_, "x"); }, 400, "app or room_name is empty."},
      {"room blank", [&] { return Upload(app, " \t", "x"); }, 400, "app or room_name is empty."},
      {"no file part", [&] { return Upload(app, room_, "x", "other"); }, 400, "http: no such file"},
      {"not multipart",
       [&] {
         return livetest::PostForm(port_, "/sync/anchor/upload", {{"app", app}, {"room", room_}});
       },
       400, "request Content-Type isn't multipart/form-data"},
      {"app 0 fails validation", [&] { return Upload("0", room_, "x"); }, 500,
       "save error :invalid sync anchor."},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a line logged by the previous request cannot satisfy or spoil this
    // one.
    log->Clear();
    Reply r = c.send();
    livetest::ExpectBare(r, c.status);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.logLine.empty()) {
      EXPECT_THAT(log->Lines(), ::testing::IsEmpty()) << c.what;
    } else {
      EXPECT_THAT(log->Lines(), ::testing::Contains(c.logLine)) << c.what;
    }
  }
  EXPECT_TRUE(Rows().empty());
  // The refused application id 0 is looked up separately, since Rows() sees only app_.
  EXPECT_TRUE(Rows(0, room_).empty());
  // A leading "+" is an application id like any other.
  EXPECT_EQ(livetest::Code(Upload("+" + app, room_, "y")), 10200);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(AnchorTest, QueryAndDownloadRefusals) {
  auto log = live::Capture();
  for (const auto& [app, room] : std::vector<std::pair<std::string, std::string>>{
           {"x1", room_}, {" ", room_}, {std::to_string(app_), " "}, {"1.5", room_}}) {
    livetest::ExpectBare(Query(app, room), 400);
    livetest::ExpectBare(Download(app, room), 400);
  }
  // Drops what the refusals above may have logged. A missing row is an error for a download,
  // whereas a query reports it as is_empty.
  log->Clear();
  Reply r = Download(std::to_string(app_), room_);  // no row
  livetest::ExpectBare(r, 500);
  EXPECT_THAT(log->Lines(), ::testing::Contains("query 'anchor.FindFileName()'."));
}

TEST_F(AnchorTest, LimitIsEnforcedWhileStreaming) {
  const uint64_t limit = 256 * 1024;
  SetMaxUploadBytes(limit);
  EXPECT_EQ(MaxUploadBytes(), limit);

  // Exactly at the limit: stored and served back byte for byte.
  const std::string atLimit = Blob(limit, 3);
  ASSERT_EQ(livetest::Code(Upload(atLimit)), 10200);
  Reply down = Download(std::to_string(app_), room_);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body(), atLimit);
  EXPECT_EQ(down.header("Content-Type"), "application/octet-stream");
  auto stored = Rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(down.header("Content-Disposition"), "filename=\"" + stored[0].fileName + "\"");

  // One byte over it: refused bare, the row untouched.
  livetest::ExpectBare(Upload(Blob(limit + 1, 4)), 413);

  const livetest::Headers fields = {{"app", std::to_string(app_)}, {"room", room_}};
  // Far over it, announced: refused before the body is taken (curl waits for 100-continue).
  {
    // Built only for its length, which goes into Content-Length. Just the head is sent, so the 413
    // must come from the announced size.
    const std::string body = livetest::Multipart(fields, {{"uploadfile", "a.bin", Blob(4 * limit, 5)}});
    std::string head = "POST /sync/anchor/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                       livetest::MultipartType() + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nExpect: 100-continue\r\n\r\n";
    livetest::ExpectBare(livetest::DoRaw(port_, head), 413);
  }
  // Far over it, streamed without a length: cut off once the limit is passed.
  {
    const std::string body = livetest::Multipart(fields, {{"uploadfile", "a.bin", Blob(4 * limit, 6)}});
    std::string chunked;
    for (size_t at = 0; at < body.size(); at += 16384) {
      const std::string piece = body.substr(at, 16384);
      // A chunk is its size in hexadecimal, a line break, the data and another line break: a full
      // piece of 16384 bytes is announced as 4000. The last piece is usually shorter, so its own
      // size is used.
      chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    std::string head = "POST /sync/anchor/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                       livetest::MultipartType() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    livetest::ExpectBare(livetest::DoRaw(port_, head, chunked), 413);
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file, atLimit);
  EXPECT_EQ(rows[0].fileName, stored[0].fileName);
}

TEST_F(AnchorTest, LimitNeverAboveWhatTheDatabaseTakes) {
  auto packet = db_->SelectInt("select @@max_allowed_packet");
  ASSERT_TRUE(packet.ok()) << packet.message();
  // 8 GiB is more than a LONGBLOB or a packet can hold, so the server's value has to decide. With
  // a packet of 16 MiB the result must lie between 8 and 16 MiB: room is kept for the statement,
  // but not half the packet.
  SetMaxUploadBytes(8ull << 30);
  EXPECT_LT(MaxUploadBytes(), static_cast<uint64_t>(*packet));
  EXPECT_GT(MaxUploadBytes(), static_cast<uint64_t>(*packet) / 2);
  SetMaxUploadBytes(1000);
  EXPECT_EQ(MaxUploadBytes(), 1000u);
  SetMaxUploadBytes(0);
  // Compares the setting and not the limit in force, which may be lower than the default on a
  // server with a small packet.
  EXPECT_EQ(MaxUploadBytesSetting(), kDefaultMaxUploadBytes);
}

TEST_F(AnchorTest, ParallelFirstUploadsLeaveOneRow) {
  constexpr int kUploads = 8;
  std::vector<std::thread> ts;
  // Sized before the threads start, and each thread writes only its own index, so no lock is
  // needed. A code stays 0 unless the status was 200, and so fails the check below.
  std::vector<int> codes(kUploads), statuses(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    ts.emplace_back([&, i] {
      Reply r = Upload(Blob(50000 + i, i + 10));
      statuses[i] = r.status;
      if (r.status == 200) codes[i] = livetest::Code(r);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(codes[i], 10200) << i;
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // Any of the uploads may win, but the sizes run from 50000 to 50007, so content from one and a
  // size from another would not agree.
  EXPECT_EQ(static_cast<int64_t>(rows[0].file.size()), rows[0].fileSize);
}

TEST_F(AnchorTest, StoppedDatabaseAnswers500AndAddsNoRow) {
  auto params = drivers::TestMySQLParams();
  ASSERT_TRUE(params.ok());
  livetest::TcpRelay relay(params->Host, static_cast<uint16_t>(std::stoi(params->Port)));
  auto viaRelay = livetest::DbThrough(relay);
  ASSERT_NE(viaRelay, nullptr);
  // Declared last and so destroyed first, while the handle it was given and the relay behind that
  // handle still exist.
  livetest::UseDb use(viaRelay.get());

  // A successful upload through the relay shows that the later failures come from stopping it.
  ASSERT_EQ(livetest::Code(Upload(Blob(2000, 7))), 10200);
  ASSERT_EQ(Rows().size(), 1u);

  relay.Stop();
  auto log = live::Capture();
  log->Clear();
  livetest::ExpectBare(Upload(Blob(3000, 8)), 500);
  bool logged = false;
  // Only the start of the line is compared, as the rest is the database error's own text.
  for (const auto& l : log->Lines()) logged |= l.rfind("save error :", 0) == 0;
  EXPECT_TRUE(logged);
  livetest::ExpectBare(Query(std::to_string(app_), room_), 500);
  livetest::ExpectBare(Download(std::to_string(app_), room_), 500);
  // The same answers for a room that has no row: a failed check is no "absent".
  livetest::ExpectBare(Upload(std::to_string(app_), room_ + "-b", Blob(10, 9)), 500);
  livetest::ExpectBare(Query(std::to_string(app_), room_ + "-b"), 500);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file, Blob(2000, 7));
  EXPECT_TRUE(Rows(app_, room_ + "-b").empty());
}

TEST_F(AnchorTest, EmptyAnchorRoundTrips) {
  // An empty file is a valid anchor; only a missing file part is refused. The download must
  // therefore answer 200 with no bytes, unlike the 500 for a missing row.
  ASSERT_EQ(livetest::Code(Upload("")), 10200);
  Reply down = Download(std::to_string(app_), room_);
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body(), "");
}

}  // namespace
}  // namespace anchor

namespace anchor {
namespace {

// The default limit is a size the database and its client really carry.
TEST_F(AnchorTest, DefaultLimitAnchorRoundTrips) {
  // The rest makes sense only if the test server's max_allowed_packet leaves room for 64 MiB plus
  // the statement; otherwise the limit in force is lower and the test stops here.
  ASSERT_EQ(MaxUploadBytes(), kDefaultMaxUploadBytes);
  const std::string blob = Blob(kDefaultMaxUploadBytes, 11);
  ASSERT_EQ(livetest::Code(Upload(blob)), 10200);
  Reply down = Download(std::to_string(app_), room_);
  EXPECT_EQ(down.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints only the size received, not two blobs of
  // 64 MiB.
  EXPECT_TRUE(down.body() == blob) << down.body().size();
  livetest::ExpectBare(Upload(Blob(kDefaultMaxUploadBytes + 1, 12)), 413);
}

}  // namespace
}  // namespace anchor
