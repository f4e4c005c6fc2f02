// The GridFS driver's own pieces: the metadata document, the extra check, the id check and
// the creation time. None of these talk to a server.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/oss/gridfs.h"

namespace {

using oss::OssMeta;
using oss::UserMeta;
using std::chrono::system_clock;

// Changes the time zone of the whole process; tzset makes the C library read the variable again.
// The setting outlasts the test, so a test that compares local times has to choose its own zone
// first.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

system_clock::time_point At(std::time_t t) { return system_clock::from_time_t(t); }

// The sign in a POSIX TZ string runs opposite to the one in the output: "CST-8" lies 8 hours ahead
// of UTC, so 22:13:20 becomes 06:13:20 on the next day with "+08:00". A zero offset is written as
// "Z", and offsets that are not whole hours keep their minutes.
TEST(GridFSDoc, CreationTimeIsLocalRFC3339WithColonOffset) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  } cases[] = {
      {"UTC0", 1700000000, "2023-11-14T22:13:20Z"},
      {"CST-8", 1700000000, "2023-11-15T06:13:20+08:00"},
      {"EST5", 1700000000, "2023-11-14T17:13:20-05:00"},
      {"IST-5:30", 1700000000, "2023-11-15T03:43:20+05:30"},
      {"NPT-5:45", 0, "1970-01-01T05:45:00+05:45"},
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(oss::FormatRFC3339Local(At(c.t)), c.want) << c.tz;
  }
  // Sub-second parts are cut, never rounded up into the next second.
  SetZone("UTC0");
  EXPECT_EQ(oss::FormatRFC3339Local(At(1700000000) + std::chrono::milliseconds(999)),
            "2023-11-14T22:13:20Z");
}

TEST(GridFSDoc, NewMetaWithoutExtra) {
  SetZone("UTC0");
  // A null extra means that none was given. Size and time are passed in, which makes the whole
  // result predictable.
  OssMeta m = oss::NewGridFSMeta(nullptr, 4194304, At(1700000000));
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.BlobSize, 4194304);
  EXPECT_EQ(m.ServiceId, "zorv-server");  // not the Ambry driver's "ZorvServer"
  EXPECT_EQ(m.ContentType, "");
  EXPECT_EQ(m.CreationTime, "2023-11-14T22:13:20Z");
  EXPECT_EQ(m.TTL, -1);
  EXPECT_FALSE(m.IsPrivate);
  EXPECT_EQ(m.OwnerId, "");
  EXPECT_TRUE(m.Extra.empty());
}

// The owner is taken from the key "owenerId", in exactly that spelling; "ownerId" does not set it.
// The map is also kept whole in Extra, with the name, the owner and the keys that have no field of
// their own.
TEST(GridFSDoc, NewMetaTakesNameAndTheOwenerIdKeyAsSpelt) {
  UserMeta extra{{"name", "a.png"}, {"owenerId", "u-7"}, {"ownerId", "ignored"}, {"k", "v"}};
  OssMeta m = oss::NewGridFSMeta(&extra, 3, system_clock::now());
  EXPECT_EQ(m.Name, "a.png");
  EXPECT_EQ(m.OwnerId, "u-7");
  EXPECT_EQ(m.Extra, extra);
  UserMeta onlyCorrect{{"ownerId", "u-8"}};
  EXPECT_EQ(oss::NewGridFSMeta(&onlyCorrect, 0, system_clock::now()).OwnerId, "");
}

// Pins the stored layout: key names in lower case, their order and their BSON types. The numbers
// must be int64 even when small, as 5 and -1 are here.
TEST(GridFSDoc, MetadataDocumentKeysTypesAndOrder) {
  OssMeta m;
  m.Name = "n";
  m.BlobSize = 5;
  m.ServiceId = "zorv-server";
  m.CreationTime = "2023-11-14T22:13:20Z";
  m.TTL = -1;
  m.OwnerId = "o";
  m.Extra = {{"name", "n"}, {"owenerId", "o"}};
  // Starts out on the stack but may grow onto the heap, hence the bson_destroy at the end.
  bson_t doc = BSON_INITIALIZER;
  oss::AppendGridFSMeta(&doc, m);
  std::vector<std::string> keys;
  std::vector<bson_type_t> types;
  bson_iter_t it;
  bson_iter_init(&it, &doc);
  while (bson_iter_next(&it)) {
    // The iterator's key points into the document, so it is copied into a string.
    keys.emplace_back(bson_iter_key(&it));
    types.push_back(bson_iter_type(&it));
  }
  EXPECT_THAT(keys, testing::ElementsAre("name", "blobsize", "serviceid", "contenttype",
                                         "creationtime", "ttl", "isprivate", "ownerid", "extra"));
  EXPECT_THAT(types, testing::ElementsAre(BSON_TYPE_UTF8, BSON_TYPE_INT64, BSON_TYPE_UTF8,
                                          BSON_TYPE_UTF8, BSON_TYPE_UTF8, BSON_TYPE_INT64,
                                          BSON_TYPE_BOOL, BSON_TYPE_UTF8, BSON_TYPE_DOCUMENT));
  // And back.
  auto back = oss::ParseGridFSMeta(&doc);
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->Name, "n");
  EXPECT_EQ(back->BlobSize, 5);
  EXPECT_EQ(back->TTL, -1);
  EXPECT_EQ(back->OwnerId, "o");
  EXPECT_EQ(back->CreationTime, m.CreationTime);
  EXPECT_EQ(back->Extra, m.Extra);
  bson_destroy(&doc);
}

// Reading is wider than writing. Numbers may be int32, int64 or double, a null counts as absent,
// and unknown fields are skipped. A field of another kind is refused with its path and type, down
// to a single entry of the map ("extra.a"). An integer 0 does not pass for a boolean.
TEST(GridFSDoc, ParseMetaReadsOtherWritersNumbersAndRefusesWrongTypes) {
  bson_error_t err;
  struct Case {
    const char* json;
    bool ok;
    int64_t size;
    const char* msg;
  } cases[] = {
      {R"({"blobsize": {"$numberInt": "7"}, "ttl": {"$numberDouble": "-1.0"}})", true, 7, ""},
      {R"({"blobsize": {"$numberLong": "4194304"}, "unknown": [1, 2]})", true, 4194304, ""},
      {R"({"name": null, "blobsize": {"$numberLong": "1"}})", true, 1, ""},
      {R"({"blobsize": "7"})", false, 0, "GridFS metadata field \"blobsize\" has type string"},
      {R"({"isprivate": 0})", false, 0, "GridFS metadata field \"isprivate\" has type int32"},
      {R"({"extra": {"a": 1}})", false, 0, "GridFS metadata field \"extra.a\" has type int32"},
      {R"({"extra": []})", false, 0, "GridFS metadata field \"extra\" has type array"},
  };
  for (const auto& c : cases) {
    // A length of -1 tells libbson that the text ends with a NUL. The document is allocated here
    // and must be destroyed in each round.
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.json), -1, &err);
    ASSERT_TRUE(doc) << c.json << ": " << err.message;
    auto m = oss::ParseGridFSMeta(doc);
    EXPECT_EQ(m.ok(), c.ok) << c.json;
    if (m.ok()) {
      EXPECT_EQ(m->BlobSize, c.size) << c.json;
    } else {
      EXPECT_EQ(m.message(), c.msg);
    }
    bson_destroy(doc);
  }
  // No metadata at all: every field at its zero value.
  auto none = oss::ParseGridFSMeta(nullptr);
  ASSERT_TRUE(none.ok());
  // Zero and not the -1 that NewGridFSMeta sets: a default for new files is not applied to files
  // that have none.
  EXPECT_EQ(none->TTL, 0);
  EXPECT_EQ(none->BlobSize, 0);
}

TEST(GridFSDoc, ExtraMustBeAbsentOrATextMap) {
  EXPECT_TRUE(oss::CheckGridFSExtra(std::any()).ok());
  // Success with a null pointer, which is how "no extra" is told apart from an empty map.
  EXPECT_EQ(*oss::CheckGridFSExtra(std::any()), nullptr);
  UserMeta m{{"a", "b"}};
  const std::any extra(m);  // the result points into it
  auto ok = oss::CheckGridFSExtra(extra);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->at("a"), "b");
  auto list = oss::CheckGridFSExtra(std::any(std::vector<int>{1}));
  ASSERT_FALSE(list.ok());
  // The type is printed as the toolchain spells it, which is why the map case below compares just
  // the start.
  EXPECT_EQ(list.message(), "can not assert extra (type std::vector<int, std::allocator<int> >) to map[string]string");
  auto num = oss::CheckGridFSExtra(std::any(42));
  EXPECT_EQ(num.message(), "can not assert extra (type int) to map[string]string");
  // A map of other value types is not a text map either.
  auto other = oss::CheckGridFSExtra(std::any(std::map<std::string, int>{}));
  EXPECT_FALSE(other.ok());
  EXPECT_THAT(other.message(), testing::StartsWith("can not assert extra (type std::map<"));
}

// Length and digits both have to fit. The entry with an embedded NUL is 16 + 1 + 7 = 24 characters
// long, so it passes on length and must be caught by the digit check; its size is given explicitly
// because the NUL would otherwise end the string.
TEST(GridFSDoc, IdMustBe24HexDigits) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"65a1b2c3d4e5f60718293a4b", true},
      {"65A1B2C3D4E5F60718293A4B", true},  // the same id in capitals
      {"", false},
      {"65a1b2c3d4e5f60718293a4", false},    // 23
      {"65a1b2c3d4e5f60718293a4b0", false},  // 25
      {"65a1b2c3d4e5f60718293a4g", false},
      {"AAEAAQAAAAAAAAAAAAAAJGI0NzBhYzBiLWZkMGMtNDYzNi04ZGQ5LWRiZmE3MTBiZTNmMA", false},  // Ambry
      {std::string("65a1b2c3d4e5f607\0" "8293a4b", 24), false},
      {" 65a1b2c3d4e5f60718293a4b", false},
  };
  for (const auto& c : cases) {
    auto oid = oss::ParseGridFSId(c.id);
    EXPECT_EQ(oid.ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_THAT(oid.message(), testing::HasSubstr("want 24 hexadecimal digits"));
    }
  }
  // 24 digits and the closing NUL.
  char hex[25];
  // Capitals are accepted on input and come back in lower case, so both spellings name one file.
  bson_oid_to_string(&*oss::ParseGridFSId("65A1B2C3D4E5F60718293A4B"), hex);
  EXPECT_STREQ(hex, "65a1b2c3d4e5f60718293a4b");
  // A long bad id is cut in the message.
  auto longBad = oss::ParseGridFSId(std::string(1000, 'x'));
  // Keeps a huge id from filling the error text.
  EXPECT_LT(longBad.message().size(), 200u);
}

}  // namespace
