// The main server's middleware chain end to end: headers, gzip, static files ahead of routes,
// 404/500 without failure details, request log without the query string.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "utils/log.h"
#include "web/middleware.h"
#include "web/server.h"
#include "web/tests/testclient.h"

namespace {

namespace fs = std::filesystem;

// Inflates in pieces of 16 KiB until zlib returns something other than Z_OK. Only Z_STREAM_END
// counts as success, so an empty, cut or damaged stream throws instead of giving back a partial
// text. Window bits of 15 + 16 mean the largest window and a gzip wrapper, so a bare zlib stream
// is refused too.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int r;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (r == Z_OK);
  // Frees the inflate state before the check below, which may throw.
  inflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("bad gzip stream");
  return out;
}

// Reproducible text that compresses the way replies do: short words, and a run of letters at
// the start that comes again at the end, as far back as the body is long.
std::string Body(size_t n) {
  static const char* words[] = {"room ", "lobby ", "block ", "journal ", "entry ", "10200 ",
                                "\"code\": ", "stage ", "device ", "sync "};
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same text for the same
    // n, so a handler and a test can each build the body and compare. The choice uses the bits
    // from 16 up, because the low bits of such a generator repeat after a few steps.
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 10];
  }
  // The last word may run past n; this cuts the text to exactly n bytes.
  s.resize(n);
  for (size_t i = 0; i < 120 && i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  // From 240 bytes on, the two runs of 120 cannot overlap. The copy lies n - 120 bytes behind its
  // source: 3880 for n = 4000, which only a compressor with a window at least that long can refer
  // back to. A smaller window therefore shows up as different gzip bytes.
  if (n >= 240) s.replace(n - 120, 120, s.substr(0, 120));
  return s;
}

// What zlib gives at the default level with the full window: the bytes clients have seen.
std::string GzipReference(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream, as the bound depends on its settings. With room for
  // the worst case, the single deflate call with Z_FINISH below completes the stream and needs no
  // loop.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Runs a real server on a loopback port with the chain under test, a folder of files and a set of
// small routes. GoogleTest builds a new object for each test, so folder, logs and server start
// fresh. Handlers and log sinks run on the server's threads while the test body runs on its own,
// which is why logs and recoveries are touched only under m.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder;
    // remove_all clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("web_chain_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "public" / "sub");
    fs::create_directories(dir / "public" / "docs");
    // Each of these streams is a temporary that closes at the end of its statement, so the
    // contents are written out before the server starts.
    std::ofstream(dir / "public" / "x.txt") << "static x";
    std::ofstream(dir / "public" / "sub" / "index.html") << "<p>index</p>";
    std::ofstream(dir / "secret.txt") << "outside the folder";
    // Two links lead out of the public folder, one absolute and one relative. Only link.txt also
    // has a route below, so the tests can see both outcomes of a refused link: the route's answer
    // and a 404.
    fs::create_symlink(dir / "secret.txt", dir / "public" / "link.txt");
    fs::create_symlink("../secret.txt", dir / "public" / "uplink.txt");
    fs::create_symlink("x.txt", dir / "public" / "rel-link.txt");
    fs::create_symlink(dir / "public" / "x.txt", dir / "public" / "abs-link.txt");
    fs::create_symlink("sub", dir / "public" / "sub-link");
    std::ofstream(dir / "public" / "big.txt") << Body(300000);

    auto sink = [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(m);
      logs.push_back(l);
    };
    auto recSink = [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(m);
      recoveries.push_back(l);
    };
    // The order is what the tests check. Static stands before Gzip and HeaderMiddleware, so files
    // go out uncompressed and without the origin header. The second Recovery stands inside Gzip,
    // so the 500 of a failing handler is still compressed and keeps the origin header; the first
    // one covers the steps outside it.
    router.Use(web::RequestLog(sink));
    router.Use(web::Recovery(recSink));
    router.Use(web::Static((dir / "public").string()));
    router.Use(web::Gzip());
    router.Use(web::Renderer());
    router.Use(web::Recovery(recSink));
    router.Use(web::HeaderMiddleware());
    auto g = router.Group("/api");
    g.GET("/text", [](web::Context& c) { c.String(200, std::string(2000, 'a')); });
    g.GET("/envelope", [](web::Context& c) {
      c.JSON(200, "{\n    \"code\": 10200,\n    \"msg\": \"ok\",\n    \"data\": null\n}");
    });
    // Hands over the whole body at once, while /streamed below writes the same bytes in pieces of
    // 7000, so 70000 bytes take ten writes. Both must compress to the same gzip stream.
    g.GET("/sized/:n", [](web::Context& c) {
      c.Data(200, "text/plain", Body(std::stoul(c.Param("n"))));
    });
    g.GET("/streamed/:n", [](web::Context& c) {
      std::string b = Body(std::stoul(c.Param("n")));
      for (size_t i = 0; i < b.size(); i += 7000) c.Writer().Write(b.substr(i, 7000));
    });
    g.GET("/bare", [](web::Context& c) { c.Status(400); });
    g.GET("/raw", [](web::Context& c) { c.Writer().Write("streamed without a type of its own"); });
    g.GET("/fail", [](web::Context&) { throw std::runtime_error("db password=hunter2 exploded"); });
    // The flush sends status and headers before the throw, so the failure can no longer be turned
    // into a 500.
    g.GET("/fail-late", [](web::Context& c) {
      c.Writer().Write(std::string(100000, 'p'));
      c.Writer().Flush();
      throw std::logic_error("late failure");
    });
    // A stored name with every kind of control byte, put through the header-safe helper.
    g.GET("/named", [](web::Context& c) {
      // The explicit length of 32 keeps the zero byte from ending the name early. The literal is
      // split after \x7f because a hex escape takes in as many hex digits as follow, and the f of
      // the next part is one.
      c.SetHeader("Content-Disposition",
                  "attachment; filename=" + web::HeaderSafeName(std::string("a\nb\rc\0d\te\x7f"
                                                                            "f\r\nSet-Cookie: x=1.bin", 32)));
      c.Data(200, "application/octet-stream", "named content");
    });
    g.GET("/bad-header", [](web::Context& c) {
      c.SetHeader("Content-Disposition", "attachment; filename=a\r\nSet-Cookie: stolen=1");
      c.SetHeader("X-After", "set after the refusal");
      c.Data(200, "application/octet-stream", "must not go out");
    });
    // Differs from /bad-header in three ways: a lone LF, AddHeader instead of SetHeader, and a
    // streamed body.
    g.GET("/bad-header-lf-stream", [](web::Context& c) {
      c.AddHeader("X-Name", "a\nInjected: yes");
      c.Writer().Write(std::string(3000, 's'));
    });
    g.GET("/png", [](web::Context& c) { c.Data(200, "image/png", std::string(3000, 'p')); });
    g.GET("/octet", [](web::Context& c) {
      c.Data(200, "application/octet-stream", std::string(3000, 'o'));
    });
    // Upper case and a charset parameter: a type check that compared the whole value with a
    // lower-case name would miss this one.
    g.GET("/svg", [](web::Context& c) { c.Data(200, "IMAGE/SVG+XML; charset=utf-8", std::string(3000, 'v')); });
    // These routes share their paths with files, and their bodies differ from the files' contents,
    // so a reply shows which of the two answered.
    router.GET("/x.txt", [](web::Context& c) { c.String(200, "route x"); });
    router.GET("/link.txt", [](web::Context& c) { c.String(200, "route link"); });
    router.GET("/secret.txt", [](web::Context& c) { c.String(200, "route secret"); });
    // Port 0 lets the system choose a free port, read back below. If the start fails, the fatal
    // assertion keeps the test body from running.
    ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
    port = server.Port();
  }
  void TearDown() override {
    // Stop waits for the open connections to end, so no handler still reads the folder when it is
    // removed.
    server.Stop();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::mutex m;
  std::vector<std::string> logs, recoveries;
  web::Router router;
  // Holds a reference to router, so it must be declared after it. Members are destroyed in reverse
  // order, so the server also goes before the mutex and the vectors that the sinks write to.
  web::Server server{router};
  uint16_t port = 0;
};

TEST_F(ChainTest, EveryRoutedAnswerAllowsAnyOrigin) {
  // An empty type stands for a reply without a Content-Type. /api/nothing has no route, so its row
  // shows that the chain also runs for a 404.
  struct Case { std::string target; int status; std::string type; } cases[] = {
      {"/api/text", 200, "text/plain; charset=utf-8"},
      {"/api/envelope", 200, "application/json; charset=utf-8"},
      {"/api/bare", 400, ""},
      {"/api/raw", 200, "text/json; charset=utf-8"},
      {"/api/nothing", 404, "text/plain; charset=utf-8"},
      {"/api/fail", 500, "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    auto r = webtest::Get(port, tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << tc.target;
    EXPECT_EQ(r.header("Content-Type"), tc.type) << tc.target;
  }
  auto env = webtest::Get(port, "/api/envelope");
  EXPECT_EQ(env.body(), "{\n    \"code\": 10200,\n    \"msg\": \"ok\",\n    \"data\": null\n}");
}

TEST_F(ChainTest, GzipBytesStayThoseOfTheFullWindowAcrossReplies) {
  // One connection, so the compressor state of one thread serves reply after reply; sizes on
  // both sides of the reach of the small window, declared and streamed.
  webtest::Client c(port);
  // The second round meets a compressor that has already served all the sizes, so state left over
  // from an earlier reply would change the bytes.
  for (int round = 0; round < 2; ++round) {
    // At 1 and 200 bytes the body has no repeated run. At 4096 the run lies 3976 bytes back,
    // within the full window of 32 KiB; at 70000 it lies 69880 back, beyond even that one.
    for (size_t n : {1ul, 200ul, 3000ul, 3834ul, 3835ul, 3995ul, 4096ul, 70000ul}) {
      for (std::string kind : {"sized", "streamed"}) {
        std::string target = "/api/" + kind + "/" + std::to_string(n);
        auto r = c.Do("GET", target, {{"Accept-Encoding", "gzip"}});
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.header("Content-Encoding"), "gzip") << target;
        // Compares the compressed bytes themselves; unpacking them first would hide a change of
        // window or level.
        EXPECT_EQ(r.body(), GzipReference(Body(n))) << target;
      }
    }
  }
}

TEST_F(ChainTest, GzipWhenAskedNotOnBodylessAnswers) {
  webtest::Client c(port);
  for (std::string target : {"/api/text", "/api/envelope", "/api/raw", "/api/fail", "/x.txt"}) {
    // gzip comes second in the list and carries a q value, so the header has to be parsed as a
    // list and not compared as a whole.
    auto r = c.Do("GET", target, {{"Accept-Encoding", "deflate, gzip;q=1.0"}});
    auto plain = webtest::Get(port, target);
    EXPECT_EQ(r.header("Content-Encoding"), target == "/x.txt" ? "" : "gzip") << target;
    if (target == "/x.txt") continue;  // static files answer ahead of gzip
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << target;
    // The length of the plain body would be wrong for the compressed one, so it must not be sent
    // along.
    EXPECT_FALSE(r.has("Content-Length")) << target;
    EXPECT_EQ(Gunzip(r.body()), plain.body()) << target;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << target;
  }
  // Compressing an empty body would still give a gzip header and trailer, about 20 bytes, where
  // the client expects none.
  auto bare = c.Do("GET", "/api/bare", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(bare.status, 400);
  EXPECT_FALSE(bare.has("Content-Encoding"));
  EXPECT_EQ(bare.body(), "");
  auto none = webtest::Get(port, "/api/text");
  EXPECT_FALSE(none.has("Content-Encoding"));
  EXPECT_EQ(none.header("Content-Length"), "2000");
}

TEST_F(ChainTest, PicturesAndStoredFilesGoOutUncompressedWithTheirLength) {
  webtest::Client c(port);
  struct Case { const char* target; char fill; } cases[] = {{"/api/png", 'p'}, {"/api/octet", 'o'}, {"/api/svg", 'v'}};
  for (const auto& tc : cases) {
    auto r = c.Do("GET", tc.target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 200) << tc.target;
    EXPECT_FALSE(r.has("Content-Encoding")) << tc.target;
    EXPECT_EQ(r.header("Content-Length"), "3000") << tc.target;
    // A run of 3000 equal letters would shrink to a few dozen bytes, so the full length and
    // content show that no compression took place.
    EXPECT_EQ(r.body(), std::string(3000, tc.fill)) << tc.target;
  }
}

TEST_F(ChainTest, NamesInHeadersLoseEveryControlByte) {
  for (bool gz : {false, true}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (gz) h.push_back({"Accept-Encoding", "gzip"});
    auto r = webtest::Get(port, "/api/named", h);
    EXPECT_EQ(r.status, 200);
    // Seven control bytes drop out of the 32, leaving 25. The words Set-Cookie stay as plain text
    // inside the value; what must not appear is a header of that name, checked next.
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=abcdefSet-Cookie: x=1.bin");
    EXPECT_FALSE(r.has("Set-Cookie"));
    EXPECT_EQ(r.body(), "named content");
  }
}

TEST_F(ChainTest, AHeaderWithCrOrLfIsRefusedWithA500AndLogged) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Keeps the last 64 messages of the process-wide logger, so that the refusals can be counted at
  // the end.
  utils::Logger()->sinks().push_back(sink);
  for (const char* target : {"/api/bad-header", "/api/bad-header-lf-stream"}) {
    for (bool gz : {false, true}) {
      webtest::Client c(port);
      std::vector<std::pair<std::string, std::string>> h;
      if (gz) h.push_back({"Accept-Encoding", "gzip"});
      // The request asks for the connection to be closed, so the read loop below ends with an
      // error code at the end of the reply instead of waiting on a kept-alive connection. The
      // reply is read as raw bytes because a parsed one would not show where stray line breaks
      // stood.
      c.SendRaw(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                (gz ? "Accept-Encoding: gzip\r\n" : "") + "\r\n");
      std::string raw;
      boost::system::error_code ec;
      char buf[4096];
      for (;;) {
        size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        raw.append(buf, n);
      }
      // rfind with position 0 can match only at the start, so this tests the prefix of the reply.
      EXPECT_EQ(raw.rfind("HTTP/1.1 500 ", 0), 0u) << target << "\n" << raw;
      EXPECT_EQ(raw.find("Set-Cookie"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("Injected"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("X-After"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("must not"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("sss"), std::string::npos) << raw;
      EXPECT_NE(raw.find("Content-Length: 0\r\n"), std::string::npos) << raw;
      // Every line of the head is a header of its own: "Name: value".
      std::string head = raw.substr(0, raw.find("\r\n\r\n"));
      for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' || head[i] == '\r') {
          // Looks at the pair that should surround the byte: a CR must have an LF after it, and an
          // LF a CR before it. With CR LF at 20 and 21, both steps compare the two bytes from 20.
          EXPECT_TRUE(head.compare(head[i] == '\n' ? i - 1 : i, 2, "\r\n") == 0) << head;
        }
      }
      // Starts at the first CR LF, so the status line, which has no colon and space to find, is
      // skipped. The last header has no CR LF after it, since head was cut before the blank line;
      // its line then runs to the end.
      for (size_t i = head.find("\r\n"); i != std::string::npos; i = head.find("\r\n", i + 2)) {
        size_t end = head.find("\r\n", i + 2);
        std::string line = head.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
        EXPECT_NE(line.find(": "), std::string::npos) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
      }
    }
  }
  auto lines = sink->last_formatted();
  auto& sinks = utils::Logger()->sinks();
  // The logger outlives this test, so the sink is taken out again; otherwise it would go on
  // collecting in later tests.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  int refused = 0;
  for (const auto& l : lines) refused += l.find("refused: it holds CR or LF") != std::string::npos;
  // Two targets, each with and without gzip, and one message for each refusal.
  EXPECT_EQ(refused, 4);
  EXPECT_EQ(webtest::Get(port, "/api/text").status, 200);
}

TEST_F(ChainTest, FailuresShowNothingToTheClient) {
  for (bool gz : {false, true}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (gz) h.push_back({"Accept-Encoding", "gzip"});
    auto r = webtest::Get(port, "/api/fail", h);
    EXPECT_EQ(r.status, 500);
    std::string body = gz ? Gunzip(r.body()) : r.body();
    EXPECT_EQ(body, "500 Internal Server Error");
  }
  std::lock_guard<std::mutex> lk(m);
  // One entry for each of the two requests, although Recovery stands in the chain twice: the inner
  // one handles the failure and the outer one does not report it again. The assertion is fatal
  // because the lines below index the vector.
  ASSERT_EQ(recoveries.size(), 2u);
  EXPECT_NE(recoveries[0].find("hunter2"), std::string::npos);  // the log has the details
  // CurrentExceptionStack begins each frame with a tab, so a tab shows that at least one frame was
  // logged.
  EXPECT_NE(recoveries[0].find("\t"), std::string::npos);       // and a stack
}

TEST_F(ChainTest, FailureAfterTheHeaderWentOutCutsTheConnection) {
  webtest::Client c(port);
  boost::system::error_code ec;
  boost::beast::flat_buffer b;
  boost::beast::http::response<boost::beast::http::string_body> res;
  c.SendRaw("GET /api/fail-late HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reads one whole message, so ec is set when the stream ends before the body is complete. The
  // 100000 bytes are well below Beast's default body limit, which would otherwise set an error as
  // well.
  boost::beast::http::read(c.socket(), b, res, ec);
  EXPECT_TRUE(ec);  // never a complete reply
  // The server goes on serving.
  EXPECT_EQ(webtest::Get(port, "/api/text").status, 200);
}

TEST_F(ChainTest, StaticFilesAheadOfRoutesNeverOutsideTheFolder) {
  auto x = webtest::Get(port, "/x.txt");
  EXPECT_EQ(x.body(), "static x");
  EXPECT_EQ(x.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(x.has("Access-Control-Allow-Origin"));  // ahead of the header step
  EXPECT_EQ(webtest::Get(port, "/sub/").body(), "<p>index</p>");
  EXPECT_EQ(webtest::Get(port, "/sub").body(), "<p>index</p>");
  EXPECT_EQ(webtest::Get(port, "/docs").status, 404);  // a folder without index.html
  webtest::Client hc(port);
  auto head = hc.Do("HEAD", "/x.txt");
  EXPECT_EQ(head.status, 200);
  // The length of "static x", although a HEAD reply carries no body.
  EXPECT_EQ(head.header("Content-Length"), "8");

  // Dots, slashes and backslashes, plain and percent-encoded (%2e, %2f, %5c). They are sent raw so
  // that no client code can tidy the path first. Some may end at the /secret.txt route, so the
  // check is on the leaked text and not on the status.
  for (std::string t : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/%2E%2E/%2e%2e/secret.txt",
                        "/sub/..%2f..%2fsecret.txt", "/sub/..%5c..%5csecret.txt", "/link.txt",
                        "//..//secret.txt"}) {
    webtest::Client c(port);
    c.SendRaw("GET " + t + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.ReadReply();
    EXPECT_EQ(r.body().find("outside the folder"), std::string::npos) << t;
  }
  // A link that leaves the folder is passed over as if the file were absent: the request goes on
  // to the route here, and to a 404 for the next path, which has none.
  EXPECT_EQ(webtest::Get(port, "/link.txt").body(), "route link");
  EXPECT_EQ(webtest::Get(port, "/uplink.txt").status, 404);
  // Links that stay inside the folder are served, written relative or absolute.
  for (std::string t : {"/rel-link.txt", "/abs-link.txt"}) {
    auto r = webtest::Get(port, t);
    EXPECT_EQ(r.body(), "static x") << t;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << t;
  }
  auto viaLink = webtest::Get(port, "/sub-link/");
  EXPECT_EQ(viaLink.body(), "<p>index</p>");
  EXPECT_EQ(viaLink.header("Content-Type"), "text/html; charset=utf-8");
  // POST never reaches the static step.
  webtest::Client pc(port);
  // Only GET is registered for this path, so the 404 shows that neither the file nor the GET route
  // answered.
  EXPECT_EQ(pc.Do("POST", "/x.txt").status, 404);
}

TEST_F(ChainTest, LargeStaticFileWholeAndInRangesOnOneConnection) {
  const std::string big = Body(300000);
  webtest::Client c(port);
  for (int round = 0; round < 2; ++round) {
    auto whole = c.Do("GET", "/big.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "300000");
    // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies of 300000 bytes.
    EXPECT_TRUE(whole.body() == big);
    // Both ends of a byte range are included, so this asks for ten bytes.
    auto part = c.Do("GET", "/big.txt", {{"Range", "bytes=250000-250009"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body(), big.substr(250000, 10));
    // If body bytes followed a HEAD reply, the client would take them for the start of the next
    // one, and the /x.txt request after it would fail.
    auto head = c.Do("HEAD", "/big.txt");
    EXPECT_EQ(head.header("Content-Length"), "300000");
    EXPECT_EQ(c.Do("GET", "/x.txt").body(), "static x");  // the stream stays in step
  }
}

TEST_F(ChainTest, StaticFilesEitherSideOfTheOneWriteSize) {
  // Files up to 16 KiB go out with their head in one write, larger ones through sendfile:
  // sizes on both sides of that line, whole, in a range and by HEAD, on one connection.
  webtest::Client c(port);
  for (size_t n : {1, 4096, 16383, 16384, 16385, 40000}) {
    const std::string name = "sized-" + std::to_string(n) + ".txt";
    const std::string body = Body(n).substr(0, n);
    // Written while the server runs, so the static step must find files that were not there at the
    // start.
    std::ofstream(dir / "public" / name) << body;
    auto whole = c.Do("GET", "/" + name);
    EXPECT_EQ(whole.status, 200) << n;
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(n)) << n;
    EXPECT_TRUE(whole.body() == body) << n;
    // A suffix range: the last byte of the file. For n = 1 that is the whole file, and the answer
    // must still be 206.
    auto tail = c.Do("GET", "/" + name, {{"Range", "bytes=-1"}});
    EXPECT_EQ(tail.status, 206) << n;
    EXPECT_EQ(tail.body(), body.substr(n - 1)) << n;
    auto head = c.Do("HEAD", "/" + name);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(n)) << n;
    EXPECT_EQ(head.body(), "") << n;
  }
  EXPECT_EQ(c.Do("GET", "/x.txt").body(), "static x");  // the stream stays in step
}

TEST_F(ChainTest, FifoInTheFolderIsNotServedAndHoldsNothingUp) {
  const std::string fifo = (dir / "public" / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  webtest::Client c(port);
  c.SendRaw("GET /pipe HTTP/1.1\r\nHost: x\r\n\r\n");
  // Opening a FIFO for reading blocks until a writer comes. Waiting at most five seconds for a
  // first byte turns such a hang into a failed test.
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  const bool answered = ::poll(&p, 1, 5000) == 1;
  // A server waiting for a writer to open the FIFO is let go by one.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  ASSERT_TRUE(answered) << "opening a FIFO held the request up";
  EXPECT_EQ(c.ReadReply().status, 404);  // no route either
  EXPECT_EQ(webtest::Get(port, "/x.txt").body(), "static x");
}

TEST_F(ChainTest, ClientGoneDuringALargeFileLeavesTheServerServing) {
  // 16 MiB, far more than the 1000 bytes read below, so that the client leaves in the middle of
  // the transfer.
  std::ofstream(dir / "public" / "huge.txt") << Body(16 << 20);
  for (int round = 0; round < 3; ++round) {
    webtest::Client c(port);
    c.SendRaw("GET /huge.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[1000];
    boost::asio::read(c.socket(), boost::asio::buffer(some));
    // Gone with a reset while the file is still going out.
    c.socket().set_option(boost::asio::socket_base::linger(true, 0));
    c.socket().close();
  }
  EXPECT_EQ(webtest::Get(port, "/x.txt").body(), "static x");
}

TEST_F(ChainTest, RequestLogTwoLinesNoQueryString) {
  webtest::Get(port, "/api/text?token=SeCrEtToKeN&x=1", {{"X-Real-IP", "10.1.2.3"}});
  webtest::Get(port, "/api/nothing?access_token=abc", {{"X-Forwarded-For", "10.9.9.9, 10.0.0.1"}});
  webtest::Get(port, "/api/bare");
  std::lock_guard<std::mutex> lk(m);
  // Two lines for each of three requests: even indexes hold the request with the client's address,
  // odd ones the status.
  ASSERT_EQ(logs.size(), 6u);
  EXPECT_NE(logs[0].find("GET /api/text"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("10.1.2.3"), std::string::npos) << logs[0];
  EXPECT_NE(logs[1].find("200 OK"), std::string::npos) << logs[1];
  EXPECT_NE(logs[2].find("10.9.9.9"), std::string::npos) << logs[2];
  // Of the forwarded addresses only the first is logged. The third request sends neither header,
  // so its line shows the address of the connection itself.
  EXPECT_EQ(logs[2].find("10.0.0.1"), std::string::npos) << logs[2];
  EXPECT_NE(logs[3].find("404 Not Found"), std::string::npos) << logs[3];
  EXPECT_NE(logs[4].find("127.0.0.1"), std::string::npos) << logs[4];
  EXPECT_NE(logs[5].find("400 Bad Request"), std::string::npos) << logs[5];
  for (const auto& l : logs) {
    EXPECT_EQ(l.find("token"), std::string::npos) << l;
    EXPECT_EQ(l.find('?'), std::string::npos) << l;
  }
}

}  // namespace
