// File replies: ranges, conditional requests, HEAD, and knowing that a 200 went out whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>

#include "web/server.h"
#include "web/tests/testclient.h"

namespace {

namespace fs = std::filesystem;

// Serves one 20-byte file with a fixed modification time from a live server. GET, HEAD and POST
// share a handler, so differences between their replies come from the method and the request
// headers alone.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from writing to each other's file.
    path = (fs::temp_directory_path() / ("web_file_" + std::to_string(::getpid()) + ".bin")).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The time set below would otherwise be overwritten by a later write.
    std::ofstream(path) << "0123456789abcdefghij";  // 20 bytes
    // Access and modification time are both pinned, so Last-Modified is known in advance:
    // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
    struct utimbuf t{1700000000, 1700000000};
    utime(path.c_str(), &t);
    auto h = [this](web::Context& c) {
      auto r = c.File(path);
      // After a failed open the handler still has its reply to give, so it can answer 500 itself.
      if (r == web::FileReply::kOpenFailed) return c.String(500, "Error sending file.");
      // The status check keeps partial and conditional replies out of the count, and SendOk adds
      // that the sending itself succeeded.
      if (r == web::FileReply::kSent && c.StatusCode() == 200 && c.SendOk()) whole++;
    };
    router.GET("/f", h);
    router.Handle("HEAD", "/f", h);
    router.POST("/f", h);
    router.GET("/missing", [](web::Context& c) {
      if (c.File("/nonexistent/file") == web::FileReply::kOpenFailed) c.String(500, "Error sending file.");
    });
    ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
    port = server.Port();
  }
  void TearDown() override {
    // The handlers use this fixture's path and counter, so the server stops before the file and
    // the members go away.
    server.Stop();
    fs::remove(path);
  }
  std::string path;
  std::atomic<int> whole{0};
  web::Router router;
  // Declared after the router it refers to, so it is destroyed before it.
  web::Server server{router};
  uint16_t port = 0;
};

TEST_F(FileTest, RangesAndConditionals) {
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  auto full = webtest::Get(port, "/f");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body(), "0123456789abcdefghij");
  EXPECT_EQ(full.header("Last-Modified"), lm);
  EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.header("Content-Length"), "20");
  const std::string etag = full.header("ETag");
  ASSERT_FALSE(etag.empty());

  // Expected replies for the 20-byte file. A suffix range counts from the end: "-3" starts at 20 -
  // 3 = 17 and gives bytes 17-19. An end past the file is cut to 19, while a start past it, such
  // as 30, gives 416. A matching If-None-Match gives 304 for GET but 412 for POST. An If-Range
  // that doesn't match drops the range and sends the whole file.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/20"},
      {"GET", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {"GET", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"GET", {{"Range", "bytes=18-100"}}, 206, "ij", "bytes 18-19/20"},
      {"GET", {{"Range", "bytes=30-40"}}, 416, "invalid range: failed to overlap", "bytes */20"},
      {"GET", {{"Range", "bytes=0-100,0-100"}}, 200, "0123456789abcdefghij", ""},  // more than the file
      {"POST", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/20"},
      {"GET", {{"If-None-Match", etag}}, 304, "", ""},
      {"GET", {{"If-None-Match", "\"other\", " + etag}}, 304, "", ""},
      {"POST", {{"If-None-Match", etag}}, 412, "", ""},
      {"GET", {{"If-None-Match", "\"other\""}}, 200, "0123456789abcdefghij", ""},
      {"GET", {{"If-Modified-Since", lm}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789abcdefghij", ""},
      {"GET", {{"If-Match", "\"nope\""}}, 412, "", ""},
      {"GET", {{"If-Match", etag}, {"Range", "bytes=1-1"}}, 206, "1", "bytes 1-1/20"},
      {"GET", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, "", ""},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"stale\""}}, 200, "0123456789abcdefghij", ""},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", "bytes 0-1/20"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", lm}}, 206, "01", "bytes 0-1/20"},
  };
  for (const auto& tc : cases) {
    // A new connection for each row, so that one reply cannot disturb the next case.
    webtest::Client c(port);
    auto r = c.Do(tc.method, "/f", tc.headers);
    // Reads the first header without a check, so every row needs at least one.
    std::string what = tc.method + " " + tc.headers[0].first + ": " + tc.headers[0].second;
    EXPECT_EQ(r.status, tc.status) << what;
    EXPECT_EQ(r.body(), tc.body) << what;
    EXPECT_EQ(r.header("Content-Range"), tc.contentRange) << what;
  }

  webtest::Client c(port);
  auto multi = c.Do("GET", "/f", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body().find("Content-Range: bytes 0-1/20\r\n"), std::string::npos);
  // The blank line ends the second part's headers, "56" is the file's bytes 5 to 6, and the line
  // break after it belongs to the next boundary.
  EXPECT_NE(multi.body().find("\r\n\r\n56\r\n"), std::string::npos);
  // The length has to cover the boundaries and part headers too, not just the four file bytes.
  EXPECT_EQ(std::to_string(multi.body().size()), multi.header("Content-Length"));

  // HEAD announces the 20 bytes but sends none. Stray body bytes would be taken for the start of
  // the next reply, which the GET on this same connection would show.
  auto head = c.Do("HEAD", "/f");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "20");
  EXPECT_EQ(head.body(), "");
  // The same connection still works after all of that.
  EXPECT_EQ(c.Do("GET", "/f").body(), "0123456789abcdefghij");

  auto missing = webtest::Get(port, "/missing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body(), "Error sending file.");
}

TEST(HttpDateTest, FourDigitYearsOnly) {
  // An empty text marks a time that has no four-digit year. For a worked row, 68259723 is 790 days
  // and 3723 seconds: 730 days for 1970 and 1971, 31 + 29 for January and February 1972, then
  // 01:02:03 on 1 March.
  struct Case {
    int64_t secs;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {68259723, "Wed, 01 Mar 1972 01:02:03 GMT"},     // after a leap day
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},    // a leap century
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},   // the last day of a leap year
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},   // a century without a leap day
      {253402300800, ""},  // year 10000
      {-1, ""},
      {100000000000000000, ""},  // far past year 9999
      {INT64_MIN, ""},
      {INT64_MAX, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(web::HttpDate(tc.secs), tc.text) << tc.secs;
  // The last second that can be written must also parse back to the same number.
  EXPECT_EQ(web::ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799);
}

// A file time beyond what an HTTP date can say sends no "Last-Modified" at all.
TEST(FileFarFutureTest, NoLastModified) {
  // tmpfs keeps a 64-bit file time; ext4 clamps it to the year 2446.
  std::string dir = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string path = dir + "/web_file_far_" + std::to_string(::getpid()) + ".bin";
  std::ofstream(path) << "far";
  struct timespec times[2] = {{100000000000000000, 0}, {100000000000000000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Reading the time back catches both a file system that clamps it and a call that failed to set
  // it; either way the test would prove nothing.
  if (st.st_mtime != 100000000000000000) {
    // The skip returns from the test at once, so the file has to be removed first.
    fs::remove(path);
    GTEST_SKIP() << "the file system cannot hold the file time";
  }
  web::Router router;
  router.GET("/f", [&](web::Context& c) { c.File(path); });
  web::Server server{router};
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  auto r = webtest::Get(server.Port(), "/f");
  server.Stop();
  fs::remove(path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), "far");
  EXPECT_EQ(r.header("Last-Modified"), "");
  // The entity tag must not depend on the date being printable, so clients can still revalidate
  // this file.
  EXPECT_NE(r.header("ETag"), "");
}

// The three requests reach the same handler and answer 200, 206 and 304 in turn, since "*" matches
// any existing file. Only the first may raise the counter.
TEST_F(FileTest, WholeSendIsReportedOnlyForComplete200) {
  whole = 0;
  webtest::Get(port, "/f");
  webtest::Get(port, "/f", {{"Range", "bytes=0-1"}});
  webtest::Get(port, "/f", {{"If-None-Match", "*"}});
  EXPECT_EQ(whole.load(), 1);
}

}  // namespace
