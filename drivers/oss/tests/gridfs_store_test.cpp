// The GridFS store through the loopback MongoDB fake: what lands in fs.files and fs.chunks,
// reading back byte-exact (also across getMore batches), deleting, failures and the pool.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/oss/gridfs.h"
#include "drivers/oss/oss.h"
#include "testsupport/fake_mongo.h"
#include "testsupport/testutil.h"
#include "utils/files.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::BsonDoc;

// The chunk size the store writes with; the expected chunk counts below are worked out from it.
constexpr size_t kMiB = 1048576;
// Database, prefix and collection, in the form the fake uses to address its collections.
const std::string kFiles = "zorv.fs.files";
const std::string kChunks = "zorv.fs.chunks";

using testsupport::SeededBytes;

// Stricter than the id parser, which also takes capitals: ids handed out by the store must be in
// lower case.
bool IsHex24(const std::string& id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A stream that reports no size and fails after some bytes, like a broken upload.
class FailingReader : public utils::Reader {
 public:
  explicit FailingReader(size_t okBytes) : left_(okBytes) {}
  // Gives at most what is left, so a read may return fewer bytes than asked for. Once nothing is
  // left it returns an error and not a count of 0, so the stream breaks and does not merely end.
  utils::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return utils::Status::Error("read: connection reset by peer");
    size_t k = std::min(n, left_);
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    return k;
  }

 private:
  // Bytes still to hand out before the failure.
  size_t left_;
};

// Each test has its own fake server and a store opened on it. The fake is declared first, so it is
// destroyed last and the store closes its connections while the fake still exists. The helpers
// read the fake's collections directly, which lets a test check what was stored without trusting
// the driver's own reads.
class GridFSStore : public testing::Test {
 protected:
  void SetUp() override {
    auto s = oss::MongoDB::Open(fake.Host(), fake.Port());
    ASSERT_TRUE(s.ok()) << s.message();
    store = std::move(s).value();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, and then there is no store to ask.
    // Otherwise every test ends by checking that no client is still out of the pool.
    if (store) {
      EXPECT_EQ(store->ClientsInUse(), 0);
    }
    // Every command the driver sent is one the fake knows.
    EXPECT_THAT(fake.Refused(), testing::IsEmpty());
  }
  // Copies of one file's chunks, sorted by chunk number so that the order of insertion does not
  // matter. Empty when the file has none.
  std::vector<BsonDoc> ChunksOf(const std::string& id) {
    std::vector<BsonDoc> out;
    for (auto& c : fake.Documents(kChunks))
      if (c.OidHex("files_id") == id) out.push_back(c);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Int("n") < b.Int("n"); });
    return out;
  }
  // Empty when no file document has this id, which is how tests see that a file is gone.
  std::optional<BsonDoc> FileDoc(const std::string& id) {
    for (auto& f : fake.Documents(kFiles))
      if (f.OidHex("_id") == id) return f;
    return std::nullopt;
  }

  testsupport::FakeMongo fake;
  std::unique_ptr<oss::MongoDB> store;
};

// Checks a full block on both sides: the documents as stored, then the content as read back, once
// with the default batches and once with the smallest.
TEST_F(GridFSStore, FourMiBBlockIsFourChunksOfOneMiBAndReadsBackByteExact) {
  const std::string block = SeededBytes(4 * kMiB, 1);
  auto id = store->PostFileBlock(block);
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_TRUE(IsHex24(*id)) << *id;

  ASSERT_EQ(fake.Count(kFiles), 1u);
  auto file = FileDoc(*id);
  ASSERT_TRUE(file);
  // The type is checked beside the value, so an empty name has to be an empty string and not a
  // null or a missing field.
  EXPECT_EQ(file->Type("filename"), BSON_TYPE_UTF8);
  EXPECT_EQ(file->Str("filename"), "");
  EXPECT_EQ(file->Int("chunkSize"), 1048576);
  EXPECT_EQ(file->Int("length"), 4194304);
  EXPECT_TRUE(file->Has("uploadDate"));
  EXPECT_FALSE(file->Has("contentType"));
  // 4194304 and -1 would fit an int32 as well, so the int64 type needs a check of its own.
  EXPECT_EQ(file->Type("metadata.blobsize"), BSON_TYPE_INT64);
  EXPECT_EQ(file->Int("metadata.blobsize"), 4194304);
  EXPECT_EQ(file->Str("metadata.serviceid"), "zorv-server");
  EXPECT_EQ(file->Type("metadata.ttl"), BSON_TYPE_INT64);
  EXPECT_EQ(file->Int("metadata.ttl"), -1);
  EXPECT_EQ(file->Type("metadata.ownerid"), BSON_TYPE_UTF8);
  EXPECT_EQ(file->Str("metadata.ownerid"), "");
  EXPECT_EQ(file->Str("metadata.name"), "");
  EXPECT_EQ(file->Str("metadata.contenttype"), "");
  EXPECT_EQ(file->Type("metadata.isprivate"), BSON_TYPE_BOOL);
  EXPECT_FALSE(file->Bool("metadata.isprivate"));
  EXPECT_EQ(file->Type("metadata.extra"), BSON_TYPE_DOCUMENT);
  // With no extra given, an empty document is stored instead of leaving the key out.
  EXPECT_THAT(file->Sub("metadata.extra").Keys(), testing::IsEmpty());
  // The time differs in each run and the offset depends on the machine's zone, so the form is all
  // that is compared.
  EXPECT_THAT(file->Str("metadata.creationtime"),
              testing::MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$)"));

  auto chunks = ChunksOf(*id);
  ASSERT_EQ(chunks.size(), 4u);
  // Together with the line above: all the chunks on the server belong to this file.
  ASSERT_EQ(fake.Count(kChunks), 4u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].Int("n"), int64_t(i));
    // Chunk i holds the bytes from i * 1048576; the last one, i = 3, starts at 3145728.
    EXPECT_EQ(chunks[i].Bytes("data"), block.substr(i * kMiB, kMiB)) << "chunk " << i;
  }

  auto back = store->GetFile(*id);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(*back == block);

  // The same through one chunk per batch: the reader follows the cursor with getMore.
  fake.SetMaxBatchDocs(1);
  auto again = store->GetFile(*id);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(*again == block);
  auto cmds = fake.Commands();
  // Four chunks at one per batch: the first can come with the find reply, the other three need a
  // getMore each.
  EXPECT_GE(std::count(cmds.begin(), cmds.end(), "getMore"), 3);
  // Reading to the end must leave no cursor behind on the server.
  EXPECT_EQ(fake.CursorsOpen(), 0u);
}

// The cases sit on either side of each boundary. One byte over 1 MiB makes a second chunk of one
// byte, and an exact multiple adds no empty chunk at the end. An empty file has no chunks at all,
// yet it has a file document and reads back as empty content.
TEST_F(GridFSStore, SizesAroundTheChunkSize) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {kMiB - 1, {kMiB - 1}},
      {kMiB, {kMiB}},
      {kMiB + 1, {kMiB, 1}},
      {2 * kMiB + kMiB / 2, {kMiB, kMiB, kMiB / 2}},
  };
  // A different seed per case, so content left from another case would not pass.
  uint32_t seed = 10;
  for (const auto& c : cases) {
    const std::string data = SeededBytes(c.size, seed++);
    // Through a stream, as shared files are stored.
    auto id = store->PostFile(std::make_shared<utils::StringReader>(data));
    ASSERT_TRUE(id.ok()) << c.size << ": " << id.message();
    std::vector<size_t> sizes;
    for (auto& ch : ChunksOf(*id)) sizes.push_back(ch.Bytes("data").size());
    EXPECT_EQ(sizes, c.chunks) << c.size;
    EXPECT_EQ(FileDoc(*id)->Int("length"), int64_t(c.size));
    // Counted from the stream: the length and the driver's own metadata have to agree.
    EXPECT_EQ(FileDoc(*id)->Int("metadata.blobsize"), int64_t(c.size));
    auto back = store->GetFile(*id);
    ASSERT_TRUE(back.ok()) << c.size << ": " << back.message();
    EXPECT_TRUE(*back == data) << c.size;
  }
}

// One map feeds several places. "name" becomes both the file name and metadata.name, "owenerId"
// becomes the owner, and the whole map is stored again under extra, those two keys included.
TEST_F(GridFSStore, ExtraGivesNameOwnerAndUserMetadata) {
  oss::UserMeta extra{{"name", "photo.jpg"}, {"owenerId", "user-42"}, {"album", "trip"}};
  auto id = store->PostFile(std::make_shared<utils::StringReader>("jpeg bytes"), extra);
  ASSERT_TRUE(id.ok()) << id.message();
  auto file = FileDoc(*id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Str("filename"), "photo.jpg");
  EXPECT_EQ(file->Str("metadata.name"), "photo.jpg");
  EXPECT_EQ(file->Str("metadata.ownerid"), "user-42");
  EXPECT_EQ(file->Str("metadata.extra.album"), "trip");
  EXPECT_EQ(file->Str("metadata.extra.owenerId"), "user-42");
  EXPECT_EQ(file->Int("metadata.blobsize"), 10);

  auto info = store->GetFileInfo(*id);
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->Name, "photo.jpg");
  EXPECT_EQ(info->BlobSize, 10);
  EXPECT_EQ(info->ServiceId, "zorv-server");
  EXPECT_EQ(info->ContentType, "");
  EXPECT_EQ(info->TTL, -1);
  EXPECT_FALSE(info->IsPrivate);
  EXPECT_EQ(info->OwnerId, "user-42");
  // The stored text comes back unchanged; it is not converted to the reader's time zone.
  EXPECT_EQ(info->CreationTime, file->Str("metadata.creationtime"));
  EXPECT_EQ(info->Extra, extra);

  auto user = store->GetFileUserMeta(*id);
  ASSERT_TRUE(user.ok()) << user.message();
  // The keys return just as given, without the prefix that the Ambry driver leaves on them.
  EXPECT_EQ(*user, extra);
}

// Two files are stored so that a delete reaching too far would show on the one that stays.
TEST_F(GridFSStore, DeleteRemovesDocumentAndChunksAndASecondDeleteFails) {
  auto keep = store->PostFileBlock(SeededBytes(kMiB + 5, 3));
  auto gone = store->PostFileBlock(SeededBytes(3 * kMiB, 4));
  ASSERT_TRUE(keep.ok() && gone.ok());
  // 1 MiB + 5 bytes takes 2 chunks and 3 MiB takes 3, which makes 5.
  ASSERT_EQ(fake.Count(kChunks), 5u);

  ASSERT_TRUE(store->Delete(*gone).ok());
  EXPECT_FALSE(FileDoc(*gone));
  EXPECT_THAT(ChunksOf(*gone), testing::IsEmpty());
  EXPECT_EQ(ChunksOf(*keep).size(), 2u);  // the other file is untouched

  auto second = store->Delete(*gone);
  EXPECT_FALSE(second.ok());
  // Deleting is not idempotent: the second call reports the same error as reading a file that is
  // gone.
  EXPECT_EQ(second.message(), "not found");
  auto read = store->GetFile(*gone);
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "not found");
  EXPECT_FALSE(store->GetFileInfo(*gone).ok());
  EXPECT_FALSE(store->GetFileUserMeta(*gone).ok());
  EXPECT_TRUE(store->GetFile(*keep).ok());
}

TEST_F(GridFSStore, MalformedIdFailsBeforeAnyRequest) {
  const std::vector<std::string> bad = {
      "", "abc", "65a1b2c3d4e5f60718293a4", "zz a1b2c3d4e5f60718293a4b",
      "AAEAAQAAAAAAAAAAAAAAJGI0NzBhYzBiLWZkMGMtNDYzNi04ZGQ5LWRiZmE3MTBiZTNmMA"};  // an Ambry id
  // The commands so far, from opening the store. Whatever comes after this position was sent
  // during the calls below.
  const size_t before = fake.Commands().size();
  for (const auto& id : bad) {
    EXPECT_FALSE(store->GetFile(id).ok()) << id;
    EXPECT_FALSE(store->GetFileInfo(id).ok()) << id;
    EXPECT_FALSE(store->GetFileUserMeta(id).ok()) << id;
    auto del = store->Delete(id);
    EXPECT_FALSE(del.ok()) << id;
    // Delete checks the id itself too; a bad id is not reported as "not found".
    EXPECT_THAT(del.message(), HasSubstr("want 24 hexadecimal digits"));
  }
  // Monitors may poll meanwhile; none of the operations above got as far as a find or delete.
  auto cmds = fake.Commands();
  for (size_t i = before; i < cmds.size(); ++i) EXPECT_EQ(cmds[i], "hello") << cmds[i];
}

// Both ways of storing refuse the value before any write, so neither collection gains a document.
TEST_F(GridFSStore, ExtraOfAnotherTypeIsRefusedAndNothingIsStored) {
  auto r1 = store->PostFileBlock("abc", std::any(std::vector<std::string>{"name"}));
  ASSERT_FALSE(r1.ok());
  // The middle of the message is the toolchain's spelling of the type, so just the start and the
  // end are compared here.
  EXPECT_THAT(r1.message(), testing::StartsWith("can not assert extra (type std::vector<"));
  EXPECT_THAT(r1.message(), testing::EndsWith(") to map[string]string"));
  auto r2 = store->PostFile(std::make_shared<utils::StringReader>("abc"), std::any(7));
  EXPECT_EQ(r2.message(), "can not assert extra (type int) to map[string]string");
  EXPECT_EQ(fake.Count(kFiles), 0u);
  EXPECT_EQ(fake.Count(kChunks), 0u);
}

TEST_F(GridFSStore, ServerErrorsAreReturnedAndEveryClientGoesBack) {
  // A failing chunk write, a failing file lookup, a failing delete: each reports the
  // server's message and gives its client back.
  // (Codes that the client does not retry on its own.)
  fake.FailCommand("update", 1, 96, "chunk write refused");
  auto put = store->PostFileBlock(SeededBytes(100, 5));
  ASSERT_FALSE(put.ok());
  EXPECT_THAT(put.message(), HasSubstr("chunk write refused"));
  EXPECT_EQ(store->ClientsInUse(), 0);

  // Stored after the failure above, which also shows that the pool's clients are still usable.
  auto id = store->PostFileBlock("content");
  ASSERT_TRUE(id.ok()) << id.message();

  fake.FailCommand("find", 1, 96, "lookup refused");
  auto get = store->GetFile(*id);
  ASSERT_FALSE(get.ok());
  EXPECT_THAT(get.message(), HasSubstr("lookup refused"));
  EXPECT_EQ(store->ClientsInUse(), 0);

  fake.FailCommand("delete", 1, 96, "delete refused");
  auto del = store->Delete(*id);
  ASSERT_FALSE(del.ok());
  EXPECT_THAT(del.message(), HasSubstr("delete refused"));
  EXPECT_EQ(store->ClientsInUse(), 0);

  // Afterwards everything works again.
  auto back = store->GetFile(*id);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, "content");
  EXPECT_TRUE(store->Delete(*id).ok());
}

// The store takes a stream that cannot tell its size, which the Ambry driver refuses, so a break
// can come after data has already been written. What was written then has to be removed again.
TEST_F(GridFSStore, FailingStreamFailsTheStoreAndLeavesNothingBehind) {
  // Two full chunks are on the server (with a file document) before the stream breaks.
  auto r = store->PostFile(std::make_shared<FailingReader>(2 * kMiB + 10));
  ASSERT_FALSE(r.ok());
  // The stream's own error is returned, not one from the cleaning up.
  EXPECT_EQ(r.message(), "read: connection reset by peer");
  EXPECT_EQ(fake.Count(kFiles), 0u);
  EXPECT_EQ(fake.Count(kChunks), 0u);
}

TEST_F(GridFSStore, AFailingWriteAtAnyStepLeavesNothingBehind) {
  // A reference run counts the writes of one two-chunk store (chunks and file document).
  const std::string data = SeededBytes(kMiB + 10, 6);
  // Taken before the reference run, so that the count below covers that run alone.
  const auto before = fake.Commands();
  auto ok = store->PostFileBlock(data);
  ASSERT_TRUE(ok.ok()) << ok.message();
  auto cmds = fake.Commands();
  const long writes = std::count(cmds.begin() + long(before.size()), cmds.end(), "update");
  // Two chunks and the file document need at least three writes. With fewer, the loop below would
  // leave some step untested.
  ASSERT_GE(writes, 3);
  // Then each of those writes fails in turn, all earlier ones going through.
  for (long k = 0; k < writes; ++k) {
    // A new server for each round: the count of writes starts at zero and nothing from another
    // round can hide a leftover.
    testsupport::FakeMongo f;
    auto s = oss::MongoDB::Open(f.Host(), f.Port());
    ASSERT_TRUE(s.ok()) << s.message();
    // The last argument is the number of updates let through first: k = 0 fails the first write, k
    // = 1 the second.
    f.FailCommand("update", 1, 96, "write refused", int(k));
    auto r = (*s)->PostFileBlock(data);
    ASSERT_FALSE(r.ok()) << "write " << k << " failed but the store reported " << *r;
    EXPECT_THAT(r.message(), HasSubstr("write refused"));
    // Whatever had been written before the failure is gone again, the file document as well as the
    // chunks.
    EXPECT_EQ(f.Count(kFiles), 0u) << "write " << k;
    EXPECT_EQ(f.Count(kChunks), 0u) << "write " << k;
    EXPECT_EQ((*s)->ClientsInUse(), 0);
  }
}

// Unlike the Ambry driver, this one does not ask the server, so a true here says nothing about
// whether it can be reached.
TEST_F(GridFSStore, HealthCheckIsTrueAndContactsNothingEvenWhenTheServerIsDown) {
  const size_t before = fake.Commands().size();
  EXPECT_TRUE(store->HealthCheck());
  auto cmds = fake.Commands();
  // A "hello" may come from the client's own monitoring and is allowed for; any other command
  // would have come from the check.
  for (size_t i = before; i < cmds.size(); ++i) EXPECT_EQ(cmds[i], "hello");
  fake.Stop();
  EXPECT_TRUE(store->HealthCheck());
}

// Goes through the general factory and interface, with a second store beside the fixture's on the
// same fake.
TEST_F(GridFSStore, OssNewMakesTheStoreForPlatformMongodb) {
  auto s = oss::New("mongodb", fake.Host(), fake.Port());
  ASSERT_TRUE(s.ok()) << s.message();
  auto id = (*s)->PostFileBlock("through New");
  ASSERT_TRUE(id.ok()) << id.message();
  auto back = (*s)->GetFile(*id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "through New");
  // "MongoDB" is not "mongodb".
  auto caps = oss::New("MongoDB", fake.Host(), fake.Port());
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.message(), "Unsupported platform: MongoDB");
}

TEST_F(GridFSStore, FileWrittenByAnotherToolWithoutMetadataReads) {
  // A file document of another writer: no metadata, chunks of 4 bytes.
  BsonDoc file = BsonDoc::FromJson(R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"},
      "length": {"$numberLong": "6"}, "chunkSize": 4, "uploadDate": {"$date": 0},
      "filename": "x"})");
  fake.InsertRaw(kFiles, file);
  // Chunk 1 is inserted before chunk 0 on purpose: joined in insertion order, the content would
  // come out wrong.
  fake.InsertRaw(kChunks, BsonDoc::FromJson(R"({"files_id": {"$oid": "65a1b2c3d4e5f60718293a4b"},
      "n": 1, "data": {"$binary": {"base64": "ZWY=", "subType": "00"}}})"));
  fake.InsertRaw(kChunks, BsonDoc::FromJson(R"({"files_id": {"$oid": "65a1b2c3d4e5f60718293a4b"},
      "n": 0, "data": {"$binary": {"base64": "YWJjZA==", "subType": "00"}}})"));
  auto back = store->GetFile("65a1b2c3d4e5f60718293a4b");
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, "abcdef");  // joined in the order of the chunk number
  // The id in capitals has to find the document that was inserted with the id in lower case.
  auto info = store->GetFileInfo("65A1B2C3D4E5F60718293A4B");
  ASSERT_TRUE(info.ok()) << info.message();
  // The size in the info comes from the metadata and not from the file's length of 6, so without
  // metadata it is 0.
  EXPECT_EQ(info->BlobSize, 0);
  EXPECT_TRUE(info->Extra.empty());
}

// A length of 8 in chunks of 4 calls for chunks 0 and 1, and just chunk 1 exists. The read has to
// fail as a whole instead of returning the 4 bytes it can find.
TEST_F(GridFSStore, MissingChunkIsAnErrorNotShortContent) {
  fake.InsertRaw(kFiles, BsonDoc::FromJson(R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4c"},
      "length": {"$numberLong": "8"}, "chunkSize": 4, "uploadDate": {"$date": 0}})"));
  fake.InsertRaw(kChunks, BsonDoc::FromJson(R"({"files_id": {"$oid": "65a1b2c3d4e5f60718293a4c"},
      "n": 1, "data": {"$binary": {"base64": "ZWZnaA==", "subType": "00"}}})"));
  auto back = store->GetFile("65a1b2c3d4e5f60718293a4c");
  EXPECT_FALSE(back.ok());
}

}  // namespace
