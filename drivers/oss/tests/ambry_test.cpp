// The Ambry driver against the fake blob server: the requests it sends, the replies it
// accepts and the error of every reply it refuses.
#include "drivers/oss/ambry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "drivers/oss/oss.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_cloud.h"

namespace oss {
namespace {

using testsupport::FakeAmbry;
using ::testing::HasSubstr;

// A store wired to a fake server that lives in the same process. GoogleTest builds a new fixture
// object for each test, so recorded requests, seeded blobs and injected faults do not carry over.
// The fake is declared before the store and is therefore destroyed after it.
class AmbryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is read after the server has started. A fatal failure here makes GoogleTest skip
    // the test body, so no test runs against a server that is not up.
    ASSERT_TRUE(fake.Start().ok());
    store = Ambry("127.0.0.1", fake.Port());
  }
  FakeAmbry fake;
  Ambry store;
};

// Follows one blob through store, read, info and delete. The steps depend on each other: the id
// from the store is used by all the later ones, and the delete comes last because it takes the
// blob away.
TEST_F(AmbryTest, StoreSendsTheMetadataHeadersAndReadsBack) {
  auto id = store.PostFileBlock("hello blob");
  ASSERT_TRUE(id.ok()) << id.message();
  auto reqs = fake.Requests();
  // Storing takes exactly one round trip. The check must also be fatal, since the next line
  // indexes the list.
  ASSERT_EQ(reqs.size(), 1u);
  // Bound to the local list, which is a snapshot; the requests made further down do not change
  // what it refers to.
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.body, "hello blob");
  // The size is the byte count in decimal: "hello blob" is 5 + 1 + 4 = 10.
  EXPECT_EQ(r.Header("x-ambry-blob-size"), "10");
  EXPECT_EQ(r.Header("x-ambry-service-id"), "ZorvServer");
  EXPECT_EQ(r.Header("x-ambry-content-type"), "application/octet-stream");
  // The same -1 is what GetFileInfo reports when a reply has no ttl header, see
  // InfoWithoutTtlGivesMinusOne.
  EXPECT_EQ(r.Header("x-ambry-ttl"), "-1");
  EXPECT_EQ(r.Header("x-ambry-private"), "false");
  // Sent, with an empty value (not dropped).
  EXPECT_EQ(r.Header("x-ambry-owner-id"), "");
  // No content type or expectation of the request's own.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("Expect"));

  auto got = store.GetFile(*id);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "hello blob");
  // The id comes without a leading slash and the driver puts one in front of it. An id that kept
  // its slash would give a target starting with two.
  EXPECT_EQ(fake.Requests().back().target, "/" + *id);

  auto info = store.GetFileInfo(*id);
  ASSERT_TRUE(info.ok()) << info.message();
  // The info arrives as header text and is parsed into typed fields, so these compare numbers and
  // booleans where the checks above compared strings.
  EXPECT_EQ(info->BlobSize, 10);
  EXPECT_EQ(info->ServiceId, "ZorvServer");
  EXPECT_EQ(info->ContentType, "application/octet-stream");
  EXPECT_EQ(info->TTL, -1);
  EXPECT_FALSE(info->IsPrivate);
  EXPECT_EQ(info->OwnerId, "");
  // The value depends on when the test runs, so its presence is all that is checked.
  EXPECT_FALSE(info->CreationTime.empty());
  EXPECT_TRUE(info->Name.empty());
  EXPECT_TRUE(info->Extra.empty());
  EXPECT_EQ(fake.Requests().back().target, "/" + *id + "/BlobInfo");

  ASSERT_TRUE(store.Delete(*id).ok());
  EXPECT_EQ(fake.Requests().back().method, "DELETE");
  // Asked of the fake itself, so the result does not rest on the driver's own reading of a missing
  // blob.
  EXPECT_FALSE(fake.Has(*id));
}

// Zero length is a normal blob: the size header is still sent, as "0", and an empty body with a
// good status is content, not a failure.
TEST_F(AmbryTest, EmptyBlobAndEmptyBodyReadBack) {
  auto id = store.PostFileBlock("");
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_EQ(fake.Requests().back().Header("x-ambry-blob-size"), "0");
  auto got = store.GetFile(*id);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, "");
}

// Each key gets the prefix and a capital at the start of every dash-separated part: "pic-kind"
// travels as "X-Ambry-Um-Pic-Kind". The names are therefore gathered as sent and compared with
// their case.
TEST_F(AmbryTest, UserMetadataInCanonicalHeaderCase) {
  auto id = store.PostFileBlock("x", UserMeta{{"owner", "bob"}, {"pic-kind", "thumb"}});
  ASSERT_TRUE(id.ok()) << id.message();
  const auto hs = fake.Requests().back().headers;
  std::vector<std::string> names;
  for (auto& [k, v] : hs) names.push_back(k);
  EXPECT_THAT(names, ::testing::Contains("X-Ambry-Um-Owner"));
  EXPECT_THAT(names, ::testing::Contains("X-Ambry-Um-Pic-Kind"));
  auto um = store.GetFileUserMeta(*id);
  ASSERT_TRUE(um.ok()) << um.message();
  // The two pairs that were stored and nothing else, so the reply's other headers must have been
  // filtered out.
  ASSERT_EQ(um->size(), 2u);
  for (auto& [k, v] : *um) {
    // The prefix "x-ambry-um-" is 11 characters long and stays on the key that comes back. Its
    // case is left open, so a caller looking for "owner" has to allow for both.
    EXPECT_TRUE(testsupport::EqualFold(k.substr(0, 11), "x-ambry-um-")) << k;
    EXPECT_TRUE(v == "bob" || v == "thumb") << v;
  }
}

// The extra argument takes a value of any type, so a wrong one shows up at run time. Both ways of
// storing must check it before they send anything.
TEST_F(AmbryTest, ExtraOfAnotherTypeIsRefusedAndNothingSent) {
  auto r = store.PostFileBlock("x", std::vector<std::string>{"a", "b"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "param extra must be a map[string]string.");
  // This stream does know its size, which leaves the integer as the sole reason for refusal.
  auto f = store.PostFile(std::make_shared<utils::StringReader>("x"), 42);
  EXPECT_EQ(f.message(), "param extra must be a map[string]string.");
  EXPECT_TRUE(fake.Requests().empty());
}

// The size goes into a request header, so it must be known before the body is sent. A stream has
// to offer it either directly or through StatSize.
TEST_F(AmbryTest, PostFileNeedsAStreamThatKnowsItsSize) {
  // Readable, but with no way to tell its size.
  struct Plain : utils::Reader {
    utils::Result<size_t> Read(char*, size_t) override { return size_t(0); }
  };
  auto r = store.PostFile(std::make_shared<Plain>());
  EXPECT_EQ(r.message(), "file can not cast to Size OR Stat.");
  // Claims to know its size and then fails to give it. The error must come back as it is, not as
  // the "can not cast" message above.
  struct BadStat : utils::Reader, StatReporter {
    utils::Result<size_t> Read(char*, size_t) override { return size_t(0); }
    utils::Result<int64_t> StatSize() override { return utils::Status::Error("stat boom"); }
  };
  EXPECT_EQ(store.PostFile(std::make_shared<BadStat>()).message(), "stat boom");
  EXPECT_TRUE(fake.Requests().empty());

  // The accepted counterpart: a reader over a string, whose 8 bytes appear in the size header.
  auto ok = store.PostFile(std::make_shared<utils::StringReader>("streamed"));
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(fake.Get(*ok)->content, "streamed");
  EXPECT_EQ(fake.Requests().back().Header("x-ambry-blob-size"), "8");
}

// Status and body both count. A trailing newline is enough to fail, and so is a 503 whose body is
// right.
TEST_F(AmbryTest, HealthCheckOnlyForExactlyGood) {
  EXPECT_TRUE(store.HealthCheck());
  fake.SetHealthBody("GOOD\n");
  EXPECT_FALSE(store.HealthCheck());
  // Without this the altered body would still be in force, and the next check could pass without
  // the status being looked at.
  fake.ClearFaults();
  fake.FailWith(FakeAmbry::Op::kHealth, 503, "GOOD");
  EXPECT_FALSE(store.HealthCheck());
  // Port 1 stands for an address where nothing listens. The method returns a plain bool, so a
  // failed connection has to become false.
  Ambry nowhere("127.0.0.1", 1);
  EXPECT_FALSE(nowhere.HealthCheck());
}

// Every fault of the blob server is answered with the driver's written error.
TEST_F(AmbryTest, FaultsGiveTheWrittenErrors) {
  // Seeded before any fault is set, so in the faulted cases the error comes from the fault and not
  // from a blob that was missing anyway.
  std::string id = fake.Seed("seeded");
  // One row: the fault to set on the fake, the driver call to make, and the complete text of the
  // error expected from it.
  struct Case {
    const char* name;
    std::function<void(FakeAmbry&)> fault;
    std::function<utils::Status(Ambry&)> call;
    std::string want;  // exact message
  };
  // Brings both return types down to a Status, so that Delete fits the same column as the calls
  // that return a Result. The if constexpr discards the branch not taken for each type.
  auto st = [](auto r) {
    if constexpr (std::is_same_v<decltype(r), utils::Status>) return r;
    else return r.status();
  };
  // Each operation accepts a single success code: 201 for a store, 202 for a delete, 200 for the
  // reads. So 200 is an error in the first two. A refused store quotes the reply's body after
  // "msg:", while the other operations leave it out. A 201 that names no blob is refused too,
  // because there would be no id to return. Header values that cannot be parsed surface as the
  // bare parse error.
  std::vector<Case> cases = {
      {"store 500", [](FakeAmbry& f) { f.FailWith(FakeAmbry::Op::kPost, 500, "disk full"); },
       [&](Ambry& a) { return st(a.PostFileBlock("b")); },
       "Save failed,status code: 500,status: 500 Internal Server Error,msg: disk full"},
      {"store 200 instead of 201", [](FakeAmbry& f) { f.FailWith(FakeAmbry::Op::kPost, 200, ""); },
       [&](Ambry& a) { return st(a.PostFileBlock("b")); }, "Save failed,status code: 200,status: 200 OK,msg: "},
      {"get 404", [](FakeAmbry& f) { f.FailWith(FakeAmbry::Op::kGet, 404); },
       [&](Ambry& a) { return st(a.GetFile(id)); }, "Get file failed,status code: 404,status: 404 Not Found"},
      {"get unknown id", [](FakeAmbry&) {}, [&](Ambry& a) { return st(a.GetFile("nope")); },
       "Get file failed,status code: 404,status: 404 Not Found"},
      {"info 410", [](FakeAmbry& f) { f.FailWith(FakeAmbry::Op::kBlobInfo, 410); },
       [&](Ambry& a) { return st(a.GetFileInfo(id)); }, "Get file info failed,status code: 410,status: 410 Gone"},
      {"user meta 403", [](FakeAmbry& f) { f.FailWith(FakeAmbry::Op::kUserMetadata, 403); },
       [&](Ambry& a) { return st(a.GetFileUserMeta(id)); },
       "Get file user meta failed,status code: 403,status: 403 Forbidden"},
      {"delete 200 instead of 202", [](FakeAmbry& f) { f.FailWith(FakeAmbry::Op::kDelete, 200); },
       [&](Ambry& a) { return a.Delete(id); }, "Delete failed,status code: 200,status: 200 OK"},
      {"info without x-ambry-private", [](FakeAmbry& f) { f.OmitInfoHeader("x-ambry-private"); },
       [&](Ambry& a) { return st(a.GetFileInfo(id)); }, "strconv.ParseBool: parsing \"\": invalid syntax"},
      {"info with a bad blob size", [](FakeAmbry& f) { f.OverrideInfoHeader("x-ambry-blob-size", "12k"); },
       [&](Ambry& a) { return st(a.GetFileInfo(id)); }, "strconv.ParseInt: parsing \"12k\": invalid syntax"},
      {"info without x-ambry-blob-size", [](FakeAmbry& f) { f.OmitInfoHeader("x-ambry-blob-size"); },
       [&](Ambry& a) { return st(a.GetFileInfo(id)); }, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"store without Location", [](FakeAmbry& f) { f.SetLocation(FakeAmbry::Location::kMissing); },
       [&](Ambry& a) { return st(a.PostFileBlock("b")); },
       "Save failed,status code: 201,status: 201 Created,msg: reply names no blob (\"Location\" is missing)"},
      {"store with an empty Location", [](FakeAmbry& f) { f.SetLocation(FakeAmbry::Location::kEmpty); },
       [&](Ambry& a) { return st(a.PostFileBlock("b")); },
       "Save failed,status code: 201,status: 201 Created,msg: reply names no blob (\"Location\" is missing)"},
      {"store with Location \"/\"", [](FakeAmbry& f) { f.SetLocation(FakeAmbry::Location::kSlashOnly); },
       [&](Ambry& a) { return st(a.PostFileBlock("b")); },
       "Save failed,status code: 201,status: 201 Created,msg: reply names no blob (\"Location\" is \"/\")"},
  };
  for (auto& c : cases) {
    // Faults stay set until cleared, so each row has to start from a clean fake or it would be
    // judged under the previous row's fault as well.
    fake.ClearFaults();
    c.fault(fake);
    utils::Status s = c.call(store);
    EXPECT_FALSE(s.ok()) << c.name;
    // The whole message is compared; the row's name tells which case failed.
    EXPECT_EQ(s.message(), c.want) << c.name;
  }
  fake.ClearFaults();
  // A faulted delete deleted nothing.
  EXPECT_TRUE(fake.Has(id));
}

// A streamed read hands over the blob's bytes in order, in the pieces the connection gives
// (a blob of 3 MiB comes in several); an answer other than 200 reaches the sink with none of
// its body and fails as GetFile does; the sink's error ends the read and comes back as it is.
TEST_F(AmbryTest, StreamedReadGivesTheBlobInPiecesOrTheWrittenError) {
  std::string blob(size_t(3) << 20, '\0');
  // Byte i is i * 131 / 128, cut to eight bits: i = 42 gives 42, i = 43 gives 44. Bytes 256 places
  // apart differ by 6 (256 * 131 / 128 = 262), so content shifted by that much would not compare
  // equal.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char((i * 131) >> 7);
  std::string id = fake.Seed(blob);
  std::string got;
  int pieces = 0;
  // Appends in call order, which is what makes the comparison below a check of the order too.
  // Returning OK asks for the next piece.
  auto collect = [&](std::string_view p) {
    got.append(p);
    ++pieces;
    return utils::OkStatus();
  };
  ASSERT_TRUE(store.GetFileTo(id, collect).ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(got == blob);
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(fake.Requests().back().target, "/" + id);

  // Emptied so that the checks below see what the failing reads deliver, not the blob just read.
  got.clear();
  utils::Status s = store.GetFileTo("nope", collect);
  EXPECT_EQ(s.message(), "Get file failed,status code: 404,status: 404 Not Found");
  EXPECT_TRUE(got.empty());
  // The body "broken disk" must appear neither at the sink nor in the message.
  fake.FailWith(FakeAmbry::Op::kGet, 500, "broken disk");
  s = store.GetFileTo(id, collect);
  EXPECT_EQ(s.message(), "Get file failed,status code: 500,status: 500 Internal Server Error");
  EXPECT_TRUE(got.empty());
  // The next read has to succeed at the server, otherwise the sink would not be called at all.
  fake.ClearFaults();

  int calls = 0;
  // Refuses the first piece of a blob that comes in several; a count of 1 shows that the rest was
  // not offered.
  s = store.GetFileTo(id, [&](std::string_view) {
    ++calls;
    return utils::Status::Error("room is full");
  });
  EXPECT_EQ(s.message(), "room is full");
  EXPECT_EQ(calls, 1);
}

// A missing ttl has a default, unlike a missing blob size or private flag, which fail in the table
// of faults above.
TEST_F(AmbryTest, InfoWithoutTtlGivesMinusOne) {
  std::string id = fake.Seed("x");
  fake.OmitInfoHeader("x-ambry-ttl");
  auto info = store.GetFileInfo(id);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->TTL, -1);
  // Lifts the omission, so that the overridden ttl is present in the next reply.
  fake.ClearFaults();
  fake.OverrideInfoHeader("x-ambry-ttl", "3600");
  fake.OverrideInfoHeader("x-ambry-private", "T");
  info = store.GetFileInfo(id);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->TTL, 3600);
  EXPECT_TRUE(info->IsPrivate);
}

// The whole int64 range is accepted, with an optional sign. One past the maximum is reported as
// out of range instead of being wrapped or clamped, and the message quotes the input.
TEST(AmbryParse, NumbersAndBooleansAsTheServerWritesThem) {
  EXPECT_EQ(*ParseInt64("-1"), -1);
  EXPECT_EQ(*ParseInt64("+7"), 7);
  EXPECT_EQ(*ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775808").message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  // Blanks are not trimmed.
  EXPECT_FALSE(ParseInt64(" 1").ok());
  // A fixed list of spellings, not a comparison that ignores case: "True" is on it, "tRUE" is not.
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_FALSE(ParseBool("yes").ok());
  EXPECT_FALSE(ParseBool("tRUE").ok());
}

// With no HTTP answer there is no status to report, so the message must be the connection's error
// and not the one written for bad statuses.
TEST(AmbryTransport, NoServerIsTheTransportError) {
  Ambry a("127.0.0.1", 1);
  auto r = a.GetFile("x");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), ::testing::Not(HasSubstr("Get file failed")));
}

TEST(OssNew, PlatformsAreComparedExactly) {
  // No server is started for this address: making an Ambry store is expected to succeed without an
  // answer from it.
  auto a = New("ambry", "127.0.0.1", 8080);
  ASSERT_TRUE(a.ok());
  // New returns the general interface. The cast proves which driver was chosen and gives access to
  // BaseURL.
  auto* amb = dynamic_cast<Ambry*>(a->get());
  ASSERT_NE(amb, nullptr);
  EXPECT_EQ(amb->BaseURL(), "http://127.0.0.1:8080");

  EXPECT_EQ(New("Ambry", "h", 1).message(), "Unsupported platform: Ambry");
  EXPECT_EQ(New("", "h", 1).message(), "Unsupported platform: ");
  EXPECT_EQ(New("s3", "h", 1).message(), "Unsupported platform: s3");
#if !__has_include("drivers/oss/gridfs.h")
  // Until the GridFS driver is built in, "mongodb" stops start-up with a clear message.
  auto m = New("mongodb", "127.0.0.1", 1);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.message(), HasSubstr("mongodb"));
  EXPECT_THAT(m.message(), HasSubstr("GridFS"));
#endif
}

// This platform name is accepted, so the trouble shows at each call and not at creation.
// HealthCheck has no message to give and answers false.
TEST(OssNew, AliossStoreFailsEveryCallWithoutCrashing) {
  auto s = New("alioss", "h", 1);
  ASSERT_TRUE(s.ok());
  // One star opens the Result, the other the pointer it owns, so s has to outlive this reference.
  Storage& st = **s;
  EXPECT_EQ(st.Delete("x").message(), kNoStoreMessage);
  EXPECT_EQ(st.GetFile("x").message(), kNoStoreMessage);
  EXPECT_EQ(st.GetFileInfo("x").message(), kNoStoreMessage);
  EXPECT_EQ(st.GetFileUserMeta("x").message(), kNoStoreMessage);
  EXPECT_FALSE(st.HealthCheck());
  EXPECT_EQ(st.PostFile(std::make_shared<utils::StringReader>("x")).message(), kNoStoreMessage);
  EXPECT_EQ(st.PostFileBlock("x").message(), kNoStoreMessage);
}

// An id has meaning just on the server that issued it; elsewhere it is an ordinary 404.
TEST(OssNew, IdsOfOneStoreFailOnAnother) {
  FakeAmbry one, two;
  ASSERT_TRUE(one.Start().ok());
  ASSERT_TRUE(two.Start().ok());
  Ambry a("127.0.0.1", one.Port()), b("127.0.0.1", two.Port());
  auto id = a.PostFileBlock("content");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(b.GetFile(*id).message(), "Get file failed,status code: 404,status: 404 Not Found");
}

// InitOSS takes its input from one global and leaves its result in another, so these steps share
// state and their order matters.
TEST(OssInit, InitOSSFollowsTheOssSection) {
  // A reference to the live configuration: assigning through it is what InitOSS sees.
  auto& c = config::CONFIGS.OSS;
  c = {"Ambry", "127.0.0.1", 8080};
  EXPECT_EQ(InitOSS().message(), "Unsupported platform: Ambry");
  EXPECT_EQ(OSSClient, nullptr);
  c.Platform = "ambry";
  ASSERT_TRUE(InitOSS().ok());
  ASSERT_NE(dynamic_cast<Ambry*>(OSSClient), nullptr);
  EXPECT_EQ(dynamic_cast<Ambry*>(OSSClient)->BaseURL(), "http://127.0.0.1:8080");
  // The server never releases the store it set; the test frees it before setting another.
  delete OSSClient;
  // Reset so that the global does not point at freed memory should the next InitOSS fail.
  OSSClient = nullptr;
  c.Platform = "alioss";
  ASSERT_TRUE(InitOSS().ok());
  // Start-up succeeded for this platform; the error comes with the first use.
  EXPECT_EQ(OSSClient->GetFile("x").message(), kNoStoreMessage);
}

}  // namespace
}  // namespace oss
