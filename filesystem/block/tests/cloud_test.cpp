// The block-server client against the fake cloud: check, fetch (with and without gzip) and
// send, and the content it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filesystem/block/block.h"
#include "filesystem/block/gunzip.h"
#include "filesystem/block/tests/fixture.h"
#include "utils/codec.h"
#include "utils/hash.h"

namespace block {
namespace {

using blocktest::RandomBytes;
using testsupport::Envelope;
using testsupport::FakeCloud;
using ::testing::HasSubstr;

using BlockCloudTest = blocktest::StoreEnv;

// Puts the content into the fake cloud but returns a block with the hash alone, so bytes found in
// Buffer later must have come from a download.
Block Held(FakeCloud& cloud, const std::string& content) {
  Block b;
  b.BlockHash = utils::CalcBlockHash(content);
  cloud.PutBlock(b.BlockHash, content);
  return b;
}

TEST_F(BlockCloudTest, IsUploadedReadsTheDataEntryOfItsHash) {
  Block held = Held(cloud, "held block");
  auto r = held.IsUploaded();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(*r);
  auto reqs = cloud.Requests("/blockServer/check");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("xtoken"), "test-xtoken");
  EXPECT_EQ(reqs[0].body, "blockHash=" + held.BlockHash);

  Block missing;
  missing.BlockHash = utils::CalcBlockHash("not held");
  r = missing.IsUploaded();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);

  // The answer's "code" is not examined; a null "data" or an absent hash is false.
  struct Case {
    std::string body;
    // ok tells whether the call itself succeeds; want is the answer and is compared only when ok
    // is true.
    bool ok, want;
  };
  const std::string h = held.BlockHash;
  // Data of the wrong shape (an array, or a string where a boolean belongs) is an error and not
  // false, so a garbled answer is not mistaken for "not held".
  std::vector<Case> cases = {
      {Envelope(10500, "whatever", "{\"" + h + "\":true}"), true, true},
      {Envelope(10200, "ok", "null"), true, false},
      {Envelope(10200, "ok", "{\"other\":true}"), true, false},
      {Envelope(10200, "ok", "{\"" + h + "\":false}"), true, false},
      {R"({"code":10200,"msg":"ok"})", true, false},
      {"not json", false, false},
      {Envelope(10200, "ok", "[true]"), false, false},
      {Envelope(10200, "ok", "{\"" + h + "\":\"yes\"}"), false, false},
  };
  for (const auto& c : cases) {
    // The cloud does hold this block, so a false result can come only from the scripted body.
    cloud.Script("POST", "/blockServer/check", {200, c.body});
    auto got = held.IsUploaded();
    ASSERT_EQ(got.ok(), c.ok) << c.body << " " << got.message();
    if (c.ok) { EXPECT_EQ(*got, c.want) << c.body; }
  }
  cloud.Script("POST", "/blockServer/check", {404, "no such route"});
  // Another HTTP status is an error that quotes the body; it does not count as a missing block.
  EXPECT_EQ(held.IsUploaded().message(), "check block failed, status: 404,msg: no such route");
}

TEST_F(BlockCloudTest, BlankHashesSendNothing) {
  Block b;
  b.BlockHash = "   ";
  EXPECT_EQ(b.IsUploaded().message(), "block hash can not be empty.");
  EXPECT_EQ(b.DownloadFromCloud(true).message(), "block hash can not be empty.");
  // The hash is checked before a request is made, and spaces alone count as empty.
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(BlockCloudTest, DownloadWithAndWithoutGzip) {
  // Half random and half one letter: gzip shortens the second part but can do little with the
  // first.
  const std::string content = RandomBytes(100000) + std::string(100000, 'a');
  for (bool gz : {false, true}) {
    // The gzip format allows several members in a row. A reader that stopped after the first would
    // return only part of the block.
    for (size_t members : {1, 3}) {
      cloud.SetGzipMembers(members);
      // Forgets the requests of the earlier rounds, so that exactly one is expected below.
      cloud.ClearRequests();
      Block b = Held(cloud, content);
      b.OssId = "kept";
      ASSERT_TRUE(b.DownloadFromCloud(gz).ok()) << gz;
      EXPECT_EQ(b.Buffer, content);
      EXPECT_EQ(b.BlockSize, int64_t(content.size()));
      // A download fills Buffer and BlockSize and leaves the store id alone.
      EXPECT_EQ(b.OssId, "kept");
      auto reqs = cloud.Requests("/blockServer/block");
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_EQ(reqs[0].rawQuery, "blockHash=" + b.BlockHash + "&compression=" + (gz ? "true" : "false"));
      EXPECT_EQ(reqs[0].Header("xtoken"), "test-xtoken");
    }
  }
}

TEST_F(BlockCloudTest, DownloadRefusesWhatMustNotBeStored) {
  const std::string content = "the real content";
  const std::string hash = utils::CalcBlockHash(content);
  // One byte over the limit, 4194305.
  const std::string big(size_t(kMaxBlockSize) + 1, 'b');
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool gz;
    std::string want;  // substring of the error
  };
  // The forged rows put other bytes under the real hash, so only the hash check can catch them.
  // The gzip bomb is 64 MiB of zeros whose packed body is far below the limit, so it is refused
  // for its unpacked size. The lambdas hold references to hash and big and run later, in the loop.
  std::vector<Case> cases = {
      {"server error", [&] { cloud.Script("GET", "/blockServer/block", {500, "down"}); }, false,
       "Download block failed,status: 500"},
      {"forged content", [&] { cloud.PutBlock(hash, "forged content"); }, false, "block check failed"},
      {"forged gzip content", [&] { cloud.PutBlock(hash, "forged content"); }, true, "block check failed"},
      {"oversized body", [&] { cloud.PutBlock(hash, big); }, false, "exceeds 4194304 bytes"},
      {"oversized after gunzip", [&] { cloud.PutBlock(hash, big); }, true, "exceeds 4194304 bytes"},
      {"gzip bomb", [&] { cloud.SetBlockBodyOverride(utils::GZEncode(std::string(64 << 20, '\0')).value()); },
       true, "exceeds 4194304 bytes"},
      {"bad gzip", [&] { cloud.SetBlockBodyOverride("not gzip at all"); }, true, "gzip"},
      {"missing block", [&] { cloud.RemoveBlock(hash); }, false, "Download block failed,status: 404"},
  };
  for (const auto& c : cases) {
    // Scripted answers and body overrides would otherwise carry over into the next row; they are
    // cleared before setup installs its own.
    cloud.Unscript("GET", "/blockServer/block");
    cloud.SetBlockBodyOverride(std::nullopt);
    c.setup();
    Block b;
    b.BlockHash = hash;
    // Marker values: a refused download must leave both fields as they were, so a caller never
    // holds half a block or bytes that failed the check.
    b.Buffer = "before";
    b.BlockSize = 6;
    utils::Status s = b.DownloadFromCloud(c.gz);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.message(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(b.Buffer, "before") << c.name;
    EXPECT_EQ(b.BlockSize, 6) << c.name;
  }
  // The exact 500 message.
  cloud.SetBlockBodyOverride(std::nullopt);
  cloud.Script("GET", "/blockServer/block", {500, "down"});
  Block b;
  b.BlockHash = hash;
  // Only the status is given; the body "down" is left out, unlike in the errors of check and
  // upload.
  EXPECT_EQ(b.DownloadFromCloud(false).message(), "Download block failed,status: 500");
}

// The limit is inclusive and applies to the unpacked bytes. Random bytes do not shrink, so with
// gzip the body on the wire is slightly larger than 4 MiB and must still be accepted.
TEST_F(BlockCloudTest, AFourMiBBlockPassesEitherWay) {
  const std::string content = RandomBytes(size_t(kMaxBlockSize));
  for (bool gz : {false, true}) {
    Block b = Held(cloud, content);
    ASSERT_TRUE(b.DownloadFromCloud(gz).ok()) << gz;
    EXPECT_EQ(b.BlockSize, kMaxBlockSize);
  }
}

TEST_F(BlockCloudTest, OneRoomServesBlockAfterBlock) {
  // A worker's room is reused: its storage holds one block after the other (a last, shorter
  // block included) without a new allocation, and a refused block leaves Buffer untouched.
  const std::string big = RandomBytes(size_t(kMaxBlockSize)), small = RandomBytes(1000);
  // Declared outside both loops, so the gzip rounds start with the storage left by the plain ones.
  std::string room;
  for (bool gz : {false, true}) {
    const char* storage = nullptr;
    // The return to the big block matters: the 1000-byte one must not have cost the room its 4 MiB
    // capacity.
    for (const std::string* content : {&big, &small, &big}) {
      Block b = Held(cloud, *content);
      ASSERT_TRUE(b.DownloadFromCloudInto(gz, room).ok()) << gz;
      // Compared with == inside EXPECT_TRUE, so that a failure does not print megabytes of bytes.
      EXPECT_TRUE(b.Buffer == *content) << gz;
      EXPECT_EQ(b.BlockSize, int64_t(content->size()));
      if (!gz) {
        // From the second plain block on, the bytes must lie at the same address: the swap gave
        // the storage back to room, and the next download moves it into Buffer again.
        if (storage) {
          EXPECT_EQ(static_cast<const void*>(b.Buffer.data()), storage) << "plain blocks land in the room";
        }
        storage = b.Buffer.data();
      }
      room.swap(b.Buffer);  // as the worker does once the block is stored
    }
  }
  Block forged;
  forged.BlockHash = utils::CalcBlockHash("real");
  cloud.PutBlock(forged.BlockHash, "forged");
  forged.Buffer = "before";
  EXPECT_THAT(forged.DownloadFromCloudInto(false, room).message(), HasSubstr("block check failed"));
  EXPECT_EQ(forged.Buffer, "before");
  // A refused block leaves the room its capacity, so the next download can use it without
  // allocating.
  EXPECT_GE(room.capacity(), size_t(kMaxBlockSize));
}

TEST_F(BlockCloudTest, ReceivedHookComesOnceBeforeTheCheck) {
  // The hook marks the answer's arrival: it is called once whatever the answer, and the
  // content is still checked after it (a forged block is refused, Buffer untouched).
  const std::string content = RandomBytes(100000);
  const std::string good = utils::CalcBlockHash(content);
  cloud.PutBlock(good, content);
  const std::string forgedHash = utils::CalcBlockHash("real");
  cloud.PutBlock(forgedHash, "forged");
  struct Case {
    const char* name;
    std::string hash;
    bool gz;
    bool fails;  // with 500 from the block server
    const char* error;  // empty: accepted
  } cases[] = {
      {"plain", good, false, false, ""},
      {"gzip", good, true, false, ""},
      {"forged plain", forgedHash, false, false, "block check failed"},
      {"forged gzip", forgedHash, true, false, "block check failed"},
      {"server error", good, false, true, "Download block failed,status: 500"},
  };
  std::string room;
  for (const auto& c : cases) {
    // Nothing in this loop removes the script, so the failing row stands last, where it cannot
    // affect the others.
    if (c.fails) cloud.Script("GET", "/blockServer/block", {500, "down"});
    Block b;
    b.BlockHash = c.hash;
    b.Buffer = "before";
    int calls = 0;
    auto st = b.DownloadFromCloudInto(c.gz, room, [&] { ++calls; });
    EXPECT_EQ(calls, 1) << c.name;
    // True when the text is not empty, since an empty string starts with its terminating zero.
    if (*c.error) {
      EXPECT_THAT(st.message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(b.Buffer, "before") << c.name;
    } else {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_TRUE(b.Buffer == content) << c.name;
      EXPECT_EQ(b.BlockSize, int64_t(content.size())) << c.name;
      // Hands the storage back for the next row; after a refusal there is nothing to swap, as
      // Buffer still holds its old bytes.
      room.swap(b.Buffer);
    }
  }
}

TEST_F(BlockCloudTest, UploadSendsFieldsAndOneBlockPart) {
  // Exactly 4 MiB, with a second half that packs well, so the gzip part is sure to be smaller than
  // the content.
  const std::string content = RandomBytes(size_t(kMaxBlockSize) / 2) + std::string(size_t(kMaxBlockSize) / 2, 'z');
  for (bool gz : {false, true}) {
    auto b = NewBytesBlock(content);
    ASSERT_TRUE(b.ok());
    // Both rounds send the same content. Without the removal, the second would find the block of
    // the first, and the checks on GetBlock and IsUploaded would prove nothing.
    cloud.RemoveBlock(b->BlockHash);
    cloud.ClearRequests();
    ASSERT_TRUE(b->UploadToCloud(gz).ok()) << gz;
    auto ups = cloud.Uploads();
    ASSERT_FALSE(ups.empty());
    const auto& up = ups.back();
    EXPECT_EQ(up.fields.at("blockHash"), b->BlockHash);
    // The unpacked size, also when the part is sent as gzip.
    EXPECT_EQ(up.fields.at("blockSize"), "4194304");
    EXPECT_EQ(up.fields.at("compression"), gz ? "true" : "false");
    EXPECT_EQ(up.partName, "block");
    EXPECT_EQ(up.fileName, "block");
    EXPECT_EQ(up.content, content);
    // partContent is the part as sent, content the same after unpacking.
    if (gz) EXPECT_LT(up.partContent.size(), content.size());
    else EXPECT_EQ(up.partContent, content);
    EXPECT_EQ(cloud.GetBlock(b->BlockHash), content);
    auto reqs = cloud.Requests("/blockServer/upload");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("xtoken"), "test-xtoken");
    // The boundary is left open; only the start of the header is fixed.
    EXPECT_THAT(reqs[0].Header("Content-Type").value_or(""), ::testing::StartsWith("multipart/form-data; boundary="));
    // Uploaded, so the check now says so.
    auto up2 = b->IsUploaded();
    ASSERT_TRUE(up2.ok());
    EXPECT_TRUE(*up2);
  }
}

TEST_F(BlockCloudTest, UploadFailureCarriesStatusAndBody) {
  auto b = NewBytesBlock("x");
  cloud.Script("POST", "/blockServer/upload", {502, "bad gateway"});
  EXPECT_EQ(b->UploadToCloud(false).message(), "Block upload failed,status: 502,msg: bad gateway");
  // Nothing is expected to listen there, so this failure is one of the connection, without a
  // status. It comes last because the setting is global and later calls would go to the same
  // place.
  config::CONFIGS.ZorvCloud.BlockServer = "http://127.0.0.1:1";
  EXPECT_FALSE(b->UploadToCloud(true).ok());
}

TEST(GunzipLimitedTest, MembersLimitsAndJunk) {
  const std::string a = "first member ", b = "second member";
  const std::string two = utils::GZEncode(a).value() + utils::GZEncode(b).value();
  EXPECT_EQ(*GunzipLimited(two, 1000), a + b);
  // The limit counts the output of the members together: 13 + 13 = 26 bytes pass with a limit of
  // 26 and fail with 25.
  EXPECT_EQ(*GunzipLimited(two, a.size() + b.size()), a + b);
  EXPECT_THAT(GunzipLimited(two, a.size() + b.size() - 1).message(), HasSubstr("exceeds"));
  EXPECT_FALSE(GunzipLimited(two + "junk", 1000).ok());
  // Cuts into the 8-byte trailer of the second member: the data is complete, but its checksum and
  // length are not, and that is an error.
  EXPECT_FALSE(GunzipLimited(two.substr(0, two.size() - 3), 1000).ok());
  EXPECT_FALSE(GunzipLimited("", 1000).ok());
  std::string corrupt = utils::GZEncode(std::string(1000, 'x')).value();
  // A member ends with 4 bytes of CRC and 4 of length, so the sixth byte from the end lies in the
  // CRC. The data itself still unpacks; only the comparison reveals the damage.
  corrupt[corrupt.size() - 6] ^= 0x55;  // the CRC
  EXPECT_FALSE(GunzipLimited(corrupt, 100000).ok());
  // Empty content within a valid member is fine even with limit 0, whereas input of no bytes at
  // all is refused above.
  EXPECT_EQ(*GunzipLimited(utils::GZEncode("").value(), 0), "");
}

}  // namespace
}  // namespace block
