// The "/share" routes on a real listener with the real MariaDB and a fake Ambry store; QR
// codes are read back with zbarimg.
#include "apps/share/share.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "apps/share/qrcode.h"
#include "apps/storage/tests/client.h"
#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "testsupport/fake_ambry.h"
#include "utils/localip.h"
#include "testsupport/server_chain.h"
#include "web/router.h"
#include "web/server.h"

namespace share {
namespace {

using contenttest::Get;
using contenttest::Part;
using contenttest::PostMultipart;
using contenttest::Reply;

// SetUp configures this token and Fields sends it, so an upload passes the token check unless a
// case replaces it.
constexpr const char* kToken = "share-access-token";

// Shares are matched by content hash, so a test needs bytes not shared before; otherwise it would
// get an earlier id and skip the store. The generator is static and moves on with each call, so
// two calls of the same length give different content.
std::string RandomBytes(size_t n) {
  static std::mt19937_64 rng(std::random_device{}() ^ uint64_t(getpid()) << 20);
  std::string s(n, '\0');
  for (auto& ch : s) ch = char(rng());
  return s;
}

// Width and height from a PNG's IHDR chunk; {-1,-1} when it is no PNG.
std::pair<int, int> PngSize(const std::string& png) {
  // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
  // which puts "IHDR" at 12, the width at 16 and the height at 20. Both numbers end at byte 24,
  // hence the minimum size.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return {-1, -1};
  auto be32 = [&](size_t at) {
    // PNG numbers are big-endian: 00 00 00 FA gives 250. The casts matter where char is signed,
    // since FA would otherwise widen to -6 and spoil the upper bits.
    return int((uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) |
               uint8_t(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

// What zbarimg reads from the image ("" when nothing).
std::string DecodeQR(const std::string& png) {
  char path[] = "/tmp/contentA-qr-XXXXXX";
  // Writes the real name over the X's, so `path` must be a writable array and names the created
  // file from here on.
  int fd = mkstemp(path);
  if (fd < 0) return "";
  (void)!write(fd, png.data(), png.size());
  close(fd);
  std::string out;
  // Error output is discarded, so a missing zbarimg also ends as "" and shows up as a failed
  // comparison in the test. The line end it prints after the text is stripped below.
  if (FILE* p = popen((std::string("zbarimg --raw -q ") + path + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  // Only after pclose, which waits until zbarimg has finished with the file.
  std::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Points the process-wide database, store and configuration at test instances and runs the share
// routes on a local server. The database is opened once for the suite; store, router and server
// are new for each test. Helpers send uploads and read rows back.
class ShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    // The raw global takes the connection over; left in `db`, it would be closed when this
    // function returns.
    drivers::SQLDB = db->release();
  }
  void SetUp() override {
    ASSERT_NE(drivers::SQLDB, nullptr);
    config::CONFIGS.AccessToken = kToken;
    // Goes into the link only. The server below listens on another port, so 18823 in a decoded
    // link proves that it came from the configuration.
    config::CONFIGS.ServicePort = ":18823";
    ASSERT_TRUE(ambry_.Start().ok());
    store_ = std::make_unique<oss::Ambry>("127.0.0.1", ambry_.Port());
    oss::OSSClient = store_.get();
    // The chain of the main server, as start-up installs it (the test client asks for gzip).
    testsupport::UseServerChain(router_);
    // Replaces the machine's real addresses, so that the link is the same on any host: two
    // loopback entries to be passed over and one usable address. The lister replaced is kept for
    // TearDown.
    previousLister_ = utils::SetAddressLister([] {
      return utils::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.2"});
    });
    web::RouteGroup g = router_.Group("/share");
    ShareRouters(g);
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system choose a free port, so Port() is asked only after the start.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/share";
  }
  void TearDown() override {
    utils::SetAddressLister(previousLister_);
    // Back to 1 GiB, because the upload limit is global and one test lowers it to a few KiB.
    config::CONFIGS.ZorvShareUploadLimit = int64_t(1) << 30;
    // The server stops before the store pointer is cleared and the fake store ends, so that no
    // handler is left using them.
    server_->Stop();
    oss::OSSClient = nullptr;
    ambry_.Stop();
  }
  Reply Up(const std::string& route, const std::string& content,
           std::vector<std::pair<std::string, std::string>> fields) {
    // The part itself is named "upload.bin" throughout, so the outcome depends on the "filename"
    // field and not on the part's own name.
    return PostMultipart(base_ + route, fields, {Part{"file", "upload.bin", content}});
  }
  static std::vector<std::pair<std::string, std::string>> Fields(const std::string& name, const std::string& appId = "7",
                                                                 const std::string& tags = "t1") {
    return {{"token", kToken}, {"app_id", appId}, {"filename", name}, {"tags", tags}};
  }
  ShareFile Row(const std::string& fileId) {
    ShareFile f;
    // A failed read is reported without ending the test, and the caller still gets a record,
    // perhaps with default fields.
    EXPECT_TRUE(drivers::SQLDB->SelectOne(f, "select * from biz_file_share where fileId = ?", fileId).ok());
    return f;
  }

  // Members are destroyed in reverse order: the server goes before the router it was built on, and
  // the store client before the fake store.
  testsupport::FakeAmbry ambry_;
  std::unique_ptr<oss::Ambry> store_;
  utils::AddressLister previousLister_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
};

TEST_F(ShareTest, SameContentSharesOneRowAndOneObject) {
  const std::string content = RandomBytes(3000);
  auto r1 = Up("/upload/image", content, Fields("first.png", "11", "a"));
  ASSERT_EQ(r1.Code(), 10200) << r1.body;
  const std::string id = r1.Json()["data"];
  // UUID text is 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // Taken after the first upload; the same count after two more shows that repeated content never
  // reached the store.
  const size_t posts = ambry_.PostCount();

  auto r2 = Up("/upload/image", content, Fields("second.jpg", "12", "b"));
  ASSERT_EQ(r2.Code(), 10200);
  EXPECT_EQ(r2.Json()["data"], id);
  // The other route finds the same share, as the lookup ignores the file type.
  auto r3 = Up("/upload/video", content, Fields("clip.mp4", "13", "c"));
  ASSERT_EQ(r3.Code(), 10200);
  EXPECT_EQ(r3.Json()["data"], id);
  EXPECT_EQ(ambry_.PostCount(), posts);

  ShareFile row = Row(id);
  // The row still describes the first upload; names, app ids and tags of the later two left no
  // trace.
  EXPECT_EQ(row.FileName, "first.png");
  EXPECT_EQ(row.AppId, 11);
  EXPECT_EQ(row.Tags, "a");
  EXPECT_EQ(row.FileType, "image");
  EXPECT_EQ(row.FileHash.size(), 104u);
  EXPECT_EQ(row.Uploaded, 0);

  auto d = Get(base_ + "/get/image/" + id);
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.header.Get("Content-Type"), "image/png");
  EXPECT_TRUE(d.body == content);
}

TEST_F(ShareTest, VideoComesBackAsImagePng) {
  const std::string content = RandomBytes(5000);
  auto r = Up("/upload/video", content,
              {{"token", kToken}, {"app_id", "3"}, {"filename", "movie.mp4"}, {"type", "mp4"}});
  ASSERT_EQ(r.Code(), 10200) << r.body;
  const std::string id = r.Json()["data"];
  // The type is recorded in the row but plays no part in the download, which answers image/png for
  // this video too.
  EXPECT_EQ(Row(id).FileType, "video");
  auto d = Get(base_ + "/get/image/" + id);
  EXPECT_EQ(d.header.Get("Content-Type"), "image/png");
  EXPECT_TRUE(d.body == content);
  EXPECT_EQ(Get(base_ + "/get/image/no-such-share").Code(), 10600);
}

// Each refused case breaks one rule and keeps the other inputs valid, so the code points at the
// check that fired. The uploads run while the list is built, and the loop then compares the codes
// under each case's name.
TEST_F(ShareTest, UploadInputChecks) {
  const std::string content = RandomBytes(100);
  struct Case {
    std::string name;
    Reply reply;
    int code;
  };
  std::vector<Case> cases;
  cases.push_back({"capital extension", Up("/upload/image", content, Fields("PIC.PNG")), 10600});
  cases.push_back({"no extension", Up("/upload/image", content, Fields("picture")), 10600});
  cases.push_back({"dot in a folder only", Up("/upload/image", content, Fields("a.png/pic")), 10600});
  cases.push_back({"app_id 12a", Up("/upload/image", content, Fields("a.png", "12a")), 10400});
  cases.push_back({"app_id with a blank", Up("/upload/image", content, Fields("a.png", " 12")), 10400});
  cases.push_back({"blank app_id", Up("/upload/image", content, Fields("a.png", " ")), 10400});
  cases.push_back({"no filename", Up("/upload/image", content, {{"token", kToken}, {"app_id", "1"}}), 10400});
  cases.push_back({"bad token", Up("/upload/image", content, {{"token", "x"}, {"app_id", "1"}, {"filename", "a.png"}}),
                   10403});
  cases.push_back({"token in the query only",
                   PostMultipart(base_ + "/upload/image?token=" + std::string(kToken),
                                 {{"app_id", "1"}, {"filename", "a.png"}}, {Part{"file", "f", content}}),
                   10403});
  cases.push_back({"no file part", PostMultipart(base_ + "/upload/image", Fields("a.png"), {}), 10400});
  // The one case that must succeed. It brings its own bytes, apart from the content the refused
  // cases share.
  cases.push_back({"video without extension check", Up("/upload/video", RandomBytes(99), Fields("noext")), 10200});
  for (const auto& c : cases) {
    // Refusals travel in the JSON code; the HTTP status stays 200.
    EXPECT_EQ(c.reply.status, 200) << c.name;
    EXPECT_EQ(c.reply.Code(), c.code) << c.name << " " << c.reply.body;
  }
}

TEST_F(ShareTest, QRCodeEncodesTheLink) {
  auto r = Up("/upload/image", RandomBytes(700), Fields("q.gif"));
  ASSERT_EQ(r.Code(), 10200) << r.body;
  const std::string id = r.Json()["data"];
  auto q = Get(base_ + "/qrcode/get?file_id=" + id);
  ASSERT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(q.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(q.header.Get("Content-Length"), std::to_string(q.body.size()));
  EXPECT_EQ(q.header.Get("Content-Encoding"), "");  // the client asked for gzip
  // The link has 75 characters: 39 before the id and 36 in it. The smallest level M code for it
  // has 37 modules, 45 with the quiet zone; at 5 pixels each that is 225, centred in 250.
  EXPECT_EQ(PngSize(q.body), std::make_pair(250, 250));
  EXPECT_EQ(DecodeQR(q.body), "http://192.0.2.2:18823/share/get/image/" + id);

  // Only loopback is up: no link another device could use, so no QR code.
  utils::SetAddressLister([] {
    return utils::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "::1"});
  });
  EXPECT_EQ(Get(base_ + "/qrcode/get?file_id=" + id).Code(), 10600);

  EXPECT_EQ(Get(base_ + "/qrcode/get?file_id=no-such-share").Code(), 10600);
  // No id at all is a bad request, unlike the unknown id above.
  EXPECT_EQ(Get(base_ + "/qrcode/get").Code(), 10400);
}

// An empty `link` marks a case in which ShareLink must fail. The table expects a loopback or
// wildcard host to give way to the machine's address, and a named host to stay even when the
// machine lists no address, as with zorv.example.
TEST_F(ShareTest, LinkTakesThePortAndANamedHost) {
  struct Case { std::string servicePort; std::vector<std::string> addrs; std::string link; } cases[] = {
      {":18823", {"127.0.0.1", "192.0.2.2"}, "http://192.0.2.2:18823/share/get/image/ID"},
      {"127.0.0.1:43505", {"127.0.0.1", "192.0.2.2"}, "http://192.0.2.2:43505/share/get/image/ID"},
      {"localhost:43505", {"192.0.2.9"}, "http://192.0.2.9:43505/share/get/image/ID"},
      {"0.0.0.0:8823", {"192.0.2.2"}, "http://192.0.2.2:8823/share/get/image/ID"},
      {"[::1]:8823", {"::1", "192.0.2.2"}, "http://192.0.2.2:8823/share/get/image/ID"},
      {"203.0.113.7:8823", {"192.0.2.2"}, "http://203.0.113.7:8823/share/get/image/ID"},
      {"[2001:db8::5]:9000", {"192.0.2.2"}, "http://[2001:db8::5]:9000/share/get/image/ID"},
      {"zorv.example:8080", {}, "http://zorv.example:8080/share/get/image/ID"},
      {":18823", {"127.0.0.1", "::1"}, ""},        // only loopback
      {"127.0.0.1:18823", {"127.0.0.1"}, ""},
      {"8823", {"192.0.2.2"}, ""},                 // no port
      {":", {"192.0.2.2"}, ""},
      {":99999", {"192.0.2.2"}, ""},
      {"2001:db8::5:8823", {"192.0.2.2"}, ""},     // v6 without brackets
  };
  for (const auto& c : cases) {
    config::CONFIGS.ServicePort = c.servicePort;
    // The lister holds its own copy of the addresses, because it stays installed after this round
    // until the next one or TearDown replaces it.
    utils::SetAddressLister([addrs = c.addrs] { return utils::Result<std::vector<std::string>>(addrs); });
    auto link = ShareLink("ID");
    if (c.link.empty()) {
      EXPECT_FALSE(link.ok()) << c.servicePort << " gave " << (link.ok() ? *link : "");
    } else {
      ASSERT_TRUE(link.ok()) << c.servicePort << ": " << link.message();
      EXPECT_EQ(*link, c.link) << c.servicePort;
    }
  }
}

TEST_F(ShareTest, UploadsAreBoundedWhileTheyArrive) {
  config::CONFIGS.ZorvShareUploadLimit = 4096;
  // Both sides of the bound: 4096 bytes are accepted, one more is refused. The limit concerns the
  // file part, since the form fields come on top of the 4096 bytes that pass.
  const std::string fits = RandomBytes(4096), over = RandomBytes(4097);
  auto ok = Up("/upload/image", fits, Fields("fits.png"));
  EXPECT_EQ(ok.Code(), 10200) << ok.body;
  for (const char* route : {"/upload/image", "/upload/video"}) {
    auto r = Up(route, over, Fields("over.png"));
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.Code(), 10400) << route << " " << r.body;
  }
  // A 1 GiB part against a limit of 8 MiB: refused once it passes the limit, the rest unread.
  config::CONFIGS.ZorvShareUploadLimit = int64_t(8) << 20;
  auto huge = contenttest::PostHugePart(server_->Port(), "/share/upload/video", "file", uint64_t(1) << 30,
                                        Fields("huge.mp4"));
  EXPECT_EQ(huge.reply.Code(), 10400) << huge.reply.body;
  // The client may get more than 8 MiB out before it notices the refusal, as socket buffers take
  // some. 64 MiB leaves room for that and is still far below the 1 GiB offered.
  EXPECT_LT(huge.bytesSent, uint64_t(64) << 20);
}

// Needs no server, so it runs outside the fixture. At level M, 900 bytes take a code of at least
// 113 modules, 121 with the quiet zone. Two pixels per module make 242, which still fits in 250;
// the checks ask only for a square image over 100 pixels wide that reads back as the same text.
TEST(QRCode, LongTextGrowsBeyondTheAskedSize) {
  const std::string text(900, 'x');
  auto png = EncodeQRCodePNG(text, 250);
  ASSERT_TRUE(png.ok()) << png.message();
  auto [w, h] = PngSize(*png);
  EXPECT_EQ(w, h);
  EXPECT_GT(w, 100);
  EXPECT_EQ(DecodeQR(*png), text);
}

}  // namespace
}  // namespace share
