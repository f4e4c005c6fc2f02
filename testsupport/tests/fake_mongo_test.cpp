// The MongoDB fake, driven by the real client library (and once over a raw socket for the
// legacy handshake): the commands it answers, their results, and the refusal of the rest.
#include "testsupport/fake_mongo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

namespace {

using testing::ElementsAre;
using testsupport::BsonDoc;

// Gives each test a fake of its own and a driver client connected to it. Tests act through the
// client and then check the outcome through the fake's own views, such as its documents, command
// names and refusals.
class FakeMongoTest : public testing::Test {
 protected:
  // The driver needs mongoc_init before any other call into it. Once per process is enough, so
  // this sits at suite level rather than in SetUp.
  static void SetUpTestSuite() { mongoc_init(); }
  void SetUp() override {
    client = mongoc_client_new(fake.Uri().c_str());
    ASSERT_NE(client, nullptr);
    // With version 2, errors sent by the server come under their own domain with the server's code
    // kept, and those codes are what the tests compare.
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    coll = mongoc_client_get_collection(client, "db1", "c");
  }
  void TearDown() override {
    // The collection handle was made from the client, so it has to go before it.
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(client);
  }
  // Runs a command; returns its reply (or the error as {"error": message, "code": n}).
  BsonDoc Run(const std::string& json, const char* db = "db1") {
    BsonDoc cmd = BsonDoc::FromJson(json);
    bson_t reply;
    bson_error_t err;
    // The driver initializes reply on failure as well as on success, so it is destroyed below
    // before ok is looked at.
    bool ok = mongoc_client_command_simple(client, db, cmd.get(), nullptr, &reply, &err);
    BsonDoc out(&reply);
    bson_destroy(&reply);
    if (ok) return out;
    // This document has no "ok" field, so tests that expect a failure look at "code" or "error"
    // instead.
    bson_t e = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&e, "error", err.message);
    BSON_APPEND_INT32(&e, "code", int32_t(err.code));
    BsonDoc d(&e);
    bson_destroy(&e);
    return d;
  }
  // Returns the "n" of each match in the order the cursor yields them. The driver sends getMore
  // from inside mongoc_cursor_next, so one call here may take several round trips.
  std::vector<int64_t> FindN(const std::string& filter, const std::string& opts) {
    BsonDoc f = BsonDoc::FromJson(filter), o = BsonDoc::FromJson(opts);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, f.get(), o.get(), nullptr);
    std::vector<int64_t> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) out.push_back(BsonDoc(doc).Int("n"));
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on an error. Without this check a
    // failed find would pass for a short or empty result.
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    return out;
  }
  // Inserts from..to-1, one command per document, so (0, 6) stores 0 to 5 with "odd" true on 1, 3
  // and 5. A failed assertion leaves only this helper, and the calling test goes on.
  void InsertNs(int from, int to) {
    for (int i = from; i < to; ++i) {
      BsonDoc d = BsonDoc::FromJson("{\"n\": " + std::to_string(i) + ", \"odd\": " +
                                    (i % 2 ? "true" : "false") + "}");
      bson_error_t err;
      ASSERT_TRUE(mongoc_collection_insert_one(coll, d.get(), nullptr, nullptr, &err)) << err.message;
    }
  }

  // As a member, the fake exists before SetUp asks for its address and outlives TearDown, so the
  // client is closed while its server still runs.
  testsupport::FakeMongo fake;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;
};

TEST_F(FakeMongoTest, FindFiltersSortsLimitsAndFollowsGetMore) {
  InsertNs(0, 25);
  EXPECT_EQ(fake.Count("db1.c"), 25u);
  // Reversed, in batches of 4: seven round trips, one cursor left open meanwhile.
  auto all = FindN("{}", R"({"sort": {"n": -1}, "batchSize": 4})");
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all.front(), 24);
  EXPECT_EQ(all.back(), 0);
  auto cmds = fake.Commands();
  // The find brings 4 documents, five getMores bring 20 more and the sixth brings the last one: 4
  // + 20 + 1 = 25. A seventh would mean that the short last batch had not ended the cursor.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "getMore"), 6);
  EXPECT_EQ(fake.CursorsOpen(), 0u);

  EXPECT_THAT(FindN(R"({"n": {"$gte": 20}})", R"({"sort": {"n": 1}})"), ElementsAre(20, 21, 22, 23, 24));
  // 99 matches nothing and is simply absent from the result. There is no sort here, so the order
  // expected is that of insertion.
  EXPECT_THAT(FindN(R"({"n": {"$in": [3, 5, 99]}})", "{}"), ElementsAre(3, 5));
  EXPECT_THAT(FindN(R"({"odd": true, "n": {"$lt": 6}})", "{}"), ElementsAre(1, 3, 5));
  // Skip applies to the sorted list and limit to what remains: 0 to 24 loses its first ten, then
  // three are taken.
  EXPECT_THAT(FindN("{}", R"({"sort": {"n": 1}, "skip": 10, "limit": 3})"), ElementsAre(10, 11, 12));
  EXPECT_THAT(FindN(R"({"n": {"$gte": 1.5, "$lte": 3}})", "{}"), ElementsAre(2, 3));  // numbers compare by value
  EXPECT_THAT(FindN(R"({"n": "3"})", "{}"), testing::IsEmpty());                      // but not with texts

  // Projection keeps what is asked for.
  BsonDoc f = BsonDoc::FromJson(R"({"n": 7})"), o = BsonDoc::FromJson(R"({"projection": {"n": 1, "_id": 0}})");
  // Uses a cursor directly because FindN keeps just "n" and could not show which other fields came
  // back. The document belongs to the cursor, so its keys are read before the cursor is destroyed.
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, f.get(), o.get(), nullptr);
  const bson_t* doc;
  ASSERT_TRUE(mongoc_cursor_next(cur, &doc));
  EXPECT_THAT(BsonDoc(doc).Keys(), ElementsAre("n"));
  mongoc_cursor_destroy(cur);

  // The driver's small batches: the fake's own cap per batch.
  fake.SetMaxBatchDocs(10);
  // No batchSize is asked for, so the cap alone splits the result into 10, 10 and 5, and the
  // driver has to follow the cursor to reach 25.
  EXPECT_EQ(FindN("{}", "{}").size(), 25u);
}

TEST_F(FakeMongoTest, UpdatesUpsertAndReplace) {
  bson_error_t err;
  BsonDoc q = BsonDoc::FromJson(R"({"files_id": 1, "n": 0})");
  BsonDoc repl = BsonDoc::FromJson(R"({"files_id": 1, "n": 0, "data": "a"})");
  BsonDoc opts = BsonDoc::FromJson(R"({"upsert": true})");
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_replace_one(coll, q.get(), repl.get(), opts.get(), &reply, &err)) << err.message;
  BsonDoc r1(&reply);
  // The next call initializes the same bson_t again, so its storage has to be released first.
  bson_destroy(&reply);
  EXPECT_EQ(r1.Int("upsertedCount"), 1);
  // The same query now finds the document stored by the first call, so upsert has no effect and
  // the document is replaced: one match, nothing upserted, still one document.
  ASSERT_TRUE(mongoc_collection_replace_one(coll, q.get(), BsonDoc::FromJson(R"({"files_id": 1, "n": 0, "data": "b"})").get(),
                                            opts.get(), &reply, &err)) << err.message;
  BsonDoc r2(&reply);
  bson_destroy(&reply);
  EXPECT_EQ(r2.Int("matchedCount"), 1);
  EXPECT_EQ(r2.Int("upsertedCount"), 0);
  auto docs = fake.Documents("db1.c");
  ASSERT_EQ(docs.size(), 1u);
  // Neither the query nor the replacement has an _id, so one was generated during the upsert, and
  // it must stand first.
  EXPECT_EQ(docs[0].Keys().front(), "_id");
  EXPECT_EQ(docs[0].Str("data"), "b");

  // $set upserts take the query's equality fields.
  BsonDoc q2 = BsonDoc::FromJson(R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}})");
  BsonDoc set = BsonDoc::FromJson(R"({"$set": {"length": {"$numberLong": "5"}, "filename": ""}})");
  ASSERT_TRUE(mongoc_collection_update_one(coll, q2.get(), set.get(), opts.get(), nullptr, &err)) << err.message;
  // Sets "length" alone. "filename" must outlive this, unlike in a replacement, and "length" must
  // stay a 64-bit integer even though 9 would fit in 32 bits.
  ASSERT_TRUE(mongoc_collection_update_one(coll, q2.get(), BsonDoc::FromJson(R"({"$set": {"length": {"$numberLong": "9"}}})").get(),
                                           opts.get(), nullptr, &err)) << err.message;
  docs = fake.Documents("db1.c");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1].OidHex("_id"), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(docs[1].Int("length"), 9);
  EXPECT_EQ(docs[1].Type("length"), BSON_TYPE_INT64);
  EXPECT_TRUE(docs[1].Has("filename"));

  // Operators the fake does not know are an error, not a silent no-op.
  EXPECT_FALSE(mongoc_collection_update_one(coll, q2.get(), BsonDoc::FromJson(R"({"$push": {"a": 1}})").get(),
                                            nullptr, nullptr, &err));
  EXPECT_THAT(err.message, testing::HasSubstr("$push"));
}

TEST_F(FakeMongoTest, UniqueIndexesAndDuplicateIds) {
  auto created = Run(R"({"createIndexes": "c", "indexes": [{"key": {"files_id": 1, "n": 1}, "name": "files_id_1_n_1", "unique": true}]})");
  EXPECT_EQ(created.Int("ok"), 1) << created.Json();
  EXPECT_TRUE(created.Bool("createdCollectionAutomatically"));
  // The index on _id counts too, so one new index makes two. It is also listed first, which is why
  // the new one is found at position 1 of firstBatch below.
  EXPECT_EQ(created.Int("numIndexesAfter"), 2);
  auto listed = Run(R"({"listIndexes": "c"})");
  EXPECT_EQ(listed.Str("cursor.firstBatch.1.name"), "files_id_1_n_1") << listed.Json();
  auto missing = Run(R"({"listIndexes": "nothing"})");
  EXPECT_EQ(missing.Int("code"), 26) << missing.Json();

  bson_error_t err;
  BsonDoc a = BsonDoc::FromJson(R"({"_id": 1, "files_id": 1, "n": 0})");
  ASSERT_TRUE(mongoc_collection_insert_one(coll, a.get(), nullptr, nullptr, &err)) << err.message;
  EXPECT_FALSE(mongoc_collection_insert_one(coll, a.get(), nullptr, nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // Has a new _id but repeats the pair (1, 0), so only the unique index can refuse it. The insert
  // of "a" a second time already fails on its _id.
  BsonDoc b = BsonDoc::FromJson(R"({"_id": 2, "files_id": 1, "n": 0})");
  EXPECT_FALSE(mongoc_collection_insert_one(coll, b.get(), nullptr, nullptr, &err));
  EXPECT_THAT(err.message, testing::HasSubstr("files_id_1_n_1"));
  EXPECT_EQ(fake.Count("db1.c"), 1u);
}

TEST_F(FakeMongoTest, DeleteOneAndMany) {
  InsertNs(0, 6);
  bson_error_t err;
  bson_t reply;
  // Matches 1, 3 and 5. Deleting one leaves two for delete_many, and a further delete_many matches
  // none, which is still a success with a count of 0.
  BsonDoc odd = BsonDoc::FromJson(R"({"odd": true})");
  ASSERT_TRUE(mongoc_collection_delete_one(coll, odd.get(), nullptr, &reply, &err)) << err.message;
  EXPECT_EQ(BsonDoc(&reply).Int("deletedCount"), 1);
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(coll, odd.get(), nullptr, &reply, &err)) << err.message;
  EXPECT_EQ(BsonDoc(&reply).Int("deletedCount"), 2);
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(coll, odd.get(), nullptr, &reply, &err));
  EXPECT_EQ(BsonDoc(&reply).Int("deletedCount"), 0);
  bson_destroy(&reply);
  EXPECT_THAT(FindN("{}", R"({"sort": {"n": 1}})"), ElementsAre(0, 2, 4));
}

TEST_F(FakeMongoTest, UnknownCommandsAreRefusedAndRecorded) {
  EXPECT_EQ(Run(R"({"ping": 1})", "admin").Int("ok"), 1);
  auto r = Run(R"({"aggregate": "c", "pipeline": [], "cursor": {}})");
  EXPECT_EQ(r.Int("code"), 59) << r.Json();
  EXPECT_THAT(r.Str("error"), testing::HasSubstr("no such command: 'aggregate'"));
  EXPECT_EQ(Run(R"({"dropDatabase": 1})").Int("code"), 59);
  // Names are kept in the order received, and ping is missing because it was answered.
  EXPECT_THAT(fake.Refused(), ElementsAre("aggregate", "dropDatabase"));
  // Unsupported query operators are errors too.
  EXPECT_EQ(Run(R"({"find": "c", "filter": {"a": {"$mod": [2, 0]}}})").Int("code"), 2);
}

TEST_F(FakeMongoTest, HelloHasNoTopologyVersionAndFailuresCanBeInjected) {
  auto hello = Run(R"({"hello": 1})", "admin");
  EXPECT_TRUE(hello.Bool("isWritablePrimary")) << hello.Json();
  EXPECT_TRUE(hello.Bool("helloOk"));
  // Drivers take a topologyVersion as leave to use the waiting form of hello, and a session
  // timeout as leave to attach sessions to commands. Leaving both out keeps clients to plain
  // requests.
  EXPECT_FALSE(hello.Has("topologyVersion"));
  EXPECT_FALSE(hello.Has("logicalSessionTimeoutMinutes"));
  EXPECT_EQ(fake.Commands().front(), "hello");  // the first handshake
  // Every connection so far (monitor and operations) opened with the legacy OP_QUERY hello.
  EXPECT_GE(fake.LegacyHandshakes(), 1u);
  EXPECT_EQ(fake.LegacyHandshakes(), fake.ConnectionsAccepted());

  // One ping passes, the next fails with code 96, and the one after that works again, so the
  // injected failure is used up once it has fired.
  fake.FailCommand("ping", 1, 96, "injected", 1);
  EXPECT_EQ(Run(R"({"ping": 1})", "admin").Int("ok"), 1);  // let one through
  auto failed = Run(R"({"ping": 1})", "admin");
  EXPECT_EQ(failed.Str("error"), "injected");
  EXPECT_EQ(failed.Int("code"), 96);
  EXPECT_EQ(Run(R"({"ping": 1})", "admin").Int("ok"), 1);
}

// The first message of a connection, over a raw socket: a legacy hello as OP_QUERY gets an
// OP_REPLY; any other OP_QUERY is refused.
TEST(FakeMongoWire, LegacyHelloOverOpQueryGetsOpReply) {
  testsupport::FakeMongo fake;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(fake.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Sends one OP_QUERY: flags, the collection name ending in a zero byte, the number to skip, the
  // number to return, then the BSON query. Integers are copied as they lie in memory, which
  // matches the little-endian protocol on a little-endian host.
  auto query = [&](const std::string& json, int32_t requestId) {
    BsonDoc q = BsonDoc::FromJson(json);
    std::string body;
    auto i32 = [&](int32_t v) { body.append(reinterpret_cast<const char*>(&v), 4); };
    i32(0);
    body += "admin.$cmd";
    body.push_back('\0');
    i32(0);
    // A negative count asks for that many documents in one reply, with no cursor left open.
    i32(-1);
    body.append(reinterpret_cast<const char*>(bson_get_data(q.get())), q.Size());
    std::string msg;
    // The length includes the header's own 16 bytes. The fixed part of the body takes 4 + 11 + 4 +
    // 4 = 23 bytes, so a 40-byte query gives 16 + 23 + 40 = 79. 2004 is the OP_QUERY code.
    int32_t hdr[4] = {int32_t(16 + body.size()), requestId, 0, 2004};
    msg.append(reinterpret_cast<const char*>(hdr), 16);
    msg += body;
    ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), ssize_t(msg.size()));
  };
  // Reads one whole reply. It returns a value, so it uses EXPECT throughout: ASSERT works only in
  // functions that return void.
  auto reply = [&](int32_t* responseTo, int32_t* opCode) -> BsonDoc {
    int32_t hdr[4];
    // TCP may deliver a reply in pieces, and MSG_WAITALL blocks until the full count has arrived.
    EXPECT_EQ(::recv(fd, hdr, 16, MSG_WAITALL), 16);
    std::vector<uint8_t> body(size_t(hdr[0]) - 16);
    EXPECT_EQ(::recv(fd, body.data(), body.size(), MSG_WAITALL), ssize_t(body.size()));
    *responseTo = hdr[2];
    *opCode = hdr[3];
    int32_t n;
    // The body starts with flags (4 bytes), a cursor id (8) and a starting position (4), so the
    // document count is at offset 16 and the first document at 20.
    std::memcpy(&n, body.data() + 16, 4);
    EXPECT_EQ(n, 1);  // one document returned
    auto d = BsonDoc::FromData(body.data() + 20, body.size() - 20);
    EXPECT_TRUE(d);
    return d ? *d : BsonDoc();
  };
  int32_t to = 0, op = 0;
  query(R"({"isMaster": 1, "helloOk": true, "client": {"driver": {"name": "raw"}}})", 7);
  BsonDoc hello = reply(&to, &op);
  EXPECT_EQ(to, 7);
  EXPECT_EQ(op, 1);  // OP_REPLY
  // The legacy command answers under its old field name, where the hello command of the test above
  // gives isWritablePrimary.
  EXPECT_TRUE(hello.Bool("ismaster")) << hello.Json();
  EXPECT_EQ(hello.Int("maxWireVersion"), 17);
  EXPECT_FALSE(hello.Has("topologyVersion"));

  // Goes over the same connection, so a refusal must be a readable reply with ok 0 rather than a
  // hang-up. The fake records it with its message type, apart from the find command it does
  // answer.
  query(R"({"find": "c"})", 8);
  BsonDoc refused = reply(&to, &op);
  EXPECT_EQ(refused.Int("ok"), 0);
  EXPECT_THAT(fake.Refused(), ElementsAre("OP_QUERY find"));
  ::close(fd);
}

}  // namespace
