/*
 * Pins down status codes, cloud endpoint paths, the irrecoverable-error check and the exact bytes
 * of the JSON envelope. The first tests call the cons functions directly; the later ones send
 * requests through a real web server. For those, the EnvelopeHttp fixture registers routes and
 * starts a server on a loopback port, Get sends one raw request there and splits the answer into a
 * Reply, and the test compares its parts. Envelopes are compared byte for byte, so a change in
 * indentation, key order or escaping fails here.
 */
#include "cons/cons.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "utils/codec.h"
#include "web/middleware.h"
#include "web/server.h"

namespace {

// Sample payload with its own field visitor. The order of the f calls is the key order expected in
// the output, so "name" must stay before "ids".
struct Item {
  std::string name;
  std::vector<int> ids;
  template <class F>
  void JsonFields(F& f) const {
    f("name", name);
    f("ids", ids);
  }
};

TEST(StatusTable, CodesAndTexts) {
  EXPECT_EQ(cons::statusText.size(), 29u);
  // The set drops repeats, so finding 29 entries again proves that no code is listed twice.
  std::set<int> codes;
  for (const auto& e : cons::statusText) codes.insert(e.code);
  EXPECT_EQ(codes.size(), 29u);
  EXPECT_EQ(cons::StatusText(cons::STATUS_OK), "成功");
  EXPECT_EQ(cons::StatusText(10403), "权限错误");
  EXPECT_EQ(cons::StatusText(10505), "请求过于频繁,请稍后重试");  // ASCII comma
  EXPECT_EQ(cons::StatusText(20502), "Missing Blocks");
  EXPECT_EQ(cons::StatusText(90405), "用户不存在");
  // A code outside the table yields an empty text rather than an error, and the envelope tests
  // rely on this for 12345.
  EXPECT_EQ(cons::StatusText(12345), "");
  EXPECT_EQ(cons::StatusText(0), "");
}

TEST(CloudEndpoints, Paths) {
  EXPECT_EQ(cons::API.FILE_META_COMMIT, "/meta/file/commit");
  EXPECT_EQ(cons::API.BLOCK_UPLOAD, "/blockServer/upload");
  EXPECT_EQ(cons::API.BLOCK_DOWNLOAD, "/blockServer/block");
  EXPECT_EQ(cons::API.BLOCK_CHECK, "/blockServer/check");
  EXPECT_EQ(cons::API.LIVE_UPLOAD_ARCHIVE, "/live/upload/archive");
  EXPECT_EQ(cons::API.JOURNAL_FILE_META_SYNC, "/sync/filemeta");
  EXPECT_EQ(cons::API.JOURNAL_DETAIL_SYNC, "/sync/journaldetail");
  EXPECT_EQ(cons::API.JOURNAL_COMMIT, "/journal/commit");
  EXPECT_EQ(cons::API.JOURNAL_FILE_SYNC, "/sync/journal");
  EXPECT_EQ(cons::API.META_FILEBLOCKS, "/meta/fileBlocks");
  EXPECT_EQ(cons::API.JOURNAL_TAG_SYNC, "/sync/tag");
  EXPECT_EQ(cons::API.USER_SYNC, "/sync/user");
}

TEST(Irrecoverable, KnownByIdentity) {
  cons::InitCons();
  EXPECT_FALSE(cons::ERR_IRRECOVERABLE().ok());
  EXPECT_EQ(cons::ERR_IRRECOVERABLE().message(), "fatal lecture upload error.");
  EXPECT_EQ(&cons::ERR_IRRECOVERABLE(), &cons::ERR_IRRECOVERABLE());
  // A separate Status object, such as a caller would hold after a function returned the error. It
  // must still be recognised, so whatever marks the error has to survive a copy.
  utils::Status returned = cons::ERR_IRRECOVERABLE();
  EXPECT_TRUE(cons::IsIrrecoverable(returned));
  EXPECT_FALSE(cons::IsIrrecoverable(utils::OkStatus()));
  EXPECT_FALSE(cons::IsIrrecoverable(utils::Status::Error("upload failed")));
  // The same words made elsewhere are an ordinary error.
  utils::Status lookalike = utils::Status::Error(std::string(cons::kIrrecoverableText));
  EXPECT_FALSE(cons::IsIrrecoverable(lookalike));
  EXPECT_FALSE(lookalike == cons::ERR_IRRECOVERABLE());
  // Same text and a tag, but the tag is the address of a local variable. Having some tag is not
  // enough; it has to be the right one.
  EXPECT_FALSE(cons::IsIrrecoverable(utils::Status::Tagged(std::string(cons::kIrrecoverableText), &lookalike)));
}

TEST(Envelope, Bytes) {
  struct Case {
    std::string got, want;
  };
  // An empty optional must come out as null, while the empty vector below must come out as [].
  std::optional<int> none;
  std::vector<int> empty;
  // Inserted as b, a but expected as a, b, because std::map iterates in key order.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  const Case cases[] = {
      {cons::EncodeEnvelope(10200, cons::StatusText(10200)),
       "{\n    \"code\": 10200,\n    \"msg\": \"成功\",\n    \"data\": null\n}"},
      {cons::EncodeEnvelope(12345, cons::StatusText(12345)),
       "{\n    \"code\": 12345,\n    \"msg\": \"\",\n    \"data\": null\n}"},
      {cons::EncodeEnvelope(10200, "ok", none),
       "{\n    \"code\": 10200,\n    \"msg\": \"ok\",\n    \"data\": null\n}"},
      {cons::EncodeEnvelope(10200, "a<b>&c", std::string("<x>&</x>")),
       "{\n    \"code\": 10200,\n    \"msg\": \"a<b>&c\",\n    \"data\": \"<x>&</x>\"\n}"},
      {cons::EncodeEnvelope(10200, "", empty),
       "{\n    \"code\": 10200,\n    \"msg\": \"\",\n    \"data\": []\n}"},
      {cons::EncodeEnvelope(10600, "x", Item{"n", {1, 2}}),
       "{\n    \"code\": 10600,\n    \"msg\": \"x\",\n    \"data\": {\n        \"name\": \"n\",\n"
       "        \"ids\": [\n            1,\n            2\n        ]\n    }\n}"},
      {cons::EncodeEnvelope(10200, "", m),
       "{\n    \"code\": 10200,\n    \"msg\": \"\",\n    \"data\": {\n        \"a\": 1,\n"
       "        \"b\": 2\n    }\n}"},
      {cons::EncodeEnvelope(10200, "", nlohmann::json()),
       "{\n    \"code\": 10200,\n    \"msg\": \"\",\n    \"data\": null\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Envelope, ParseCloudAnswer) {
  // The key is spelt "Code" here and "code" in the next input, and both spellings must parse.
  auto r = cons::ParseResponse(R"({"Code": 20502, "msg": "Missing Blocks", "data": ["h1","h2"]})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->Code, 20502);
  EXPECT_EQ(r->Message, "Missing Blocks");
  EXPECT_EQ(r->Data, nlohmann::json::array({"h1", "h2"}));
  // Only the code is given: a reply without msg and data is still valid, and Data is then null.
  r = cons::ParseResponse(R"({"code": 10200})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Data.is_null());
  EXPECT_FALSE(cons::ParseResponse("not json").ok());
  EXPECT_FALSE(cons::ParseResponse(R"({"code": "10200"})").ok());
  // A code beyond an int is refused, not cut down to one: 10200 + 2^32 is no 10200.
  EXPECT_FALSE(cons::ParseResponse(R"({"code": 4294977496})").ok());
  // This is 2^64 - 1, which does not fit a signed 64-bit integer either; cut down to an int it
  // would turn into -1.
  EXPECT_FALSE(cons::ParseResponse(R"({"code": 18446744073709551615})").ok());
  EXPECT_FALSE(cons::ParseResponse("[]").ok());
}

// ---- Through the HTTP layer ----

struct Reply {
  // All three parts stay empty when the connection fails or the answer has no complete header
  // block, so the status comparison then fails in the test.
  std::string status, headers, body;
};

// Sends one GET and reads until the server closes the connection, which is what ends the read
// loop. Each line in `extra` must bring its own CRLF, because the blank line that ends the headers
// is added right after it.
Reply Get(uint16_t port, const std::string& path, const std::string& extra = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: t\r\n" + extra + "\r\n";
  (void)::write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  size_t eol = all.find("\r\n");
  size_t end = all.find("\r\n\r\n");
  if (eol == std::string::npos || end == std::string::npos) return r;
  r.status = all.substr(0, eol);
  // With the status line "HTTP/1.0 200 OK", eol is 15 and the headers start at 17; if the blank
  // line is found at 40, they are 40 - 15 - 2 = 23 characters long.
  r.headers = all.substr(eol + 2, end - eol - 2);
  r.body = all.substr(end + 4);
  return r;
}

// Both sides are wrapped in CRLF so that only a whole line matches, the first and last included.
// "Content-Encoding: gzip" is therefore not found in "Content-Encoding: gzip, br". The comparison
// is case-sensitive.
bool HasHeader(const Reply& r, const std::string& line) {
  return ("\r\n" + r.headers + "\r\n").find("\r\n" + line + "\r\n") != std::string::npos;
}

class EnvelopeHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Use(web::Gzip());
    router_.Use(web::HeaderMiddleware());
    router_.GET("/ok", [](web::Context& c) { cons::WriteJson(c, cons::STATUS_OK); });
    router_.GET("/forbidden", [](web::Context& c) { cons::WriteJson(c, 10403); });
    router_.GET("/unknown", [](web::Context& c) { cons::WriteJson(c, 12345); });
    router_.GET("/data", [](web::Context& c) {
      cons::WriteJsonData(c, cons::STATUS_OK, std::vector<std::string>{"<a>", "&"});
    });
    // Passes its own text, which must appear in place of the table's text for that code.
    router_.GET("/raw", [](web::Context& c) {
      cons::WriteJsonRawData(c, cons::STATUS_INTERNAL_ERROR, "own text", 7);
    });
    server_ = std::make_unique<web::Server>(router_);
    // Port 0 lets the system pick a free port, which the tests then read with Port().
    ASSERT_TRUE(server_->Start("127.0.0.1:0").ok());
  }
  void TearDown() override { server_->Stop(); }
  // Declared before server_, so it is destroyed after the server that was built from it.
  web::Router router_;
  std::unique_ptr<web::Server> server_;
};

// The outcome travels only in the envelope's code: even 10403 and the unlisted 12345 are answered
// with HTTP 200.
TEST_F(EnvelopeHttp, StatusAlways200AndJsonType) {
  struct Case {
    std::string path, body;
  };
  const Case cases[] = {
      {"/ok", "{\n    \"code\": 10200,\n    \"msg\": \"成功\",\n    \"data\": null\n}"},
      {"/forbidden", "{\n    \"code\": 10403,\n    \"msg\": \"权限错误\",\n    \"data\": null\n}"},
      {"/unknown", "{\n    \"code\": 12345,\n    \"msg\": \"\",\n    \"data\": null\n}"},
      {"/data",
       "{\n    \"code\": 10200,\n    \"msg\": \"成功\",\n    \"data\": [\n        \"<a>\",\n"
       "        \"&\"\n    ]\n}"},
      {"/raw", "{\n    \"code\": 10500,\n    \"msg\": \"own text\",\n    \"data\": 7\n}"},
  };
  for (const auto& c : cases) {
    Reply r = Get(server_->Port(), c.path);
    EXPECT_EQ(r.status, "HTTP/1.0 200 OK") << c.path;
    EXPECT_TRUE(HasHeader(r, "Content-Type: application/json; charset=utf-8")) << r.headers;
    EXPECT_TRUE(HasHeader(r, "Access-Control-Allow-Origin: *")) << r.headers;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(EnvelopeHttp, GzipWhenAsked) {
  // The body is now binary. Get appends by length and splits at the first blank line, so zero
  // bytes or later CRLFs in the compressed data do no harm.
  Reply r = Get(server_->Port(), "/forbidden", "Accept-Encoding: gzip\r\n");
  EXPECT_TRUE(HasHeader(r, "Content-Encoding: gzip")) << r.headers;
  auto plain = utils::GZDecode(r.body);
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, "{\n    \"code\": 10403,\n    \"msg\": \"权限错误\",\n    \"data\": null\n}");
}

}  // namespace
