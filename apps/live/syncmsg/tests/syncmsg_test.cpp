/*
 * Checks the JSON codec for scene sync messages from both ends. The reading half feeds JSON text
 * to DecodeSyncProto and looks at either the refusal or the decoded record through its getters,
 * with floats compared bit by bit. The writing half takes a record, mostly the one built by
 * Sample(), and compares the compact wire text and the indented debug text with exact strings. It
 * also checks that text assembled from separately encoded entries and bodies equals the text made
 * from the whole record. The last tests cover message ids, operation names and getters on empty
 * records; the id test reseeds a generator that other code in the process would share.
 */
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/live/syncmsg/syncmsg.h"

namespace syncmsg {
namespace {

// Gives the raw IEEE 754 pattern, because 0.0f == -0.0f holds and an ordinary comparison would
// miss a lost sign. Copying the bytes avoids reading a float through an integer pointer, which is
// undefined behaviour.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// ---- reading: the whole message is taken or refused ----

struct RefuseCase {
  // Printed on failure only; the decoder sees just the text.
  const char* name;
  const char* text;
};

// The numeric limits sit one step past the range: 2147483648 is INT32_MAX + 1 and
// 9223372036854775808 is INT64_MAX + 1. Integer fields are also refused by spelling, so 1.0 and
// 1e3 fail although their values are whole. For floats, 3.5e38 is above the largest finite
// float32, about 3.4028235e38.
TEST(DecodeSyncProto, RefusesTheWholeMessage) {
  const RefuseCase cases[] = {
      {"not json", "hello"},
      {"truncated", R"({"sync_msg":{"msg_entry":[)"},
      {"trailing garbage", R"({} x)"},
      {"top-level array", R"([])"},
      {"top-level number", R"(5)"},
      {"op_type as text", R"({"sync_msg":{"msg_entry":[{"op_type":"UPD","show_id":"a"}]}})"},
      {"op_type fraction", R"({"sync_msg":{"msg_entry":[{"op_type":1.0}]}})"},
      {"op_type beyond int32", R"({"sync_msg":{"msg_entry":[{"op_type":2147483648}]}})"},
      {"list where number expected", R"({"sync_msg":{"msg_entry":[{"op_type":[1]}]}})"},
      {"show_id number", R"({"sync_msg":{"msg_entry":[{"show_id":5}]}})"},
      {"enabled as text", R"({"sync_msg":{"msg_entry":[{"enabled":"true"}]}})"},
      {"enabled as number", R"({"sync_msg":{"msg_entry":[{"enabled":1}]}})"},
      {"pr not a list", R"({"sync_msg":{"msg_entry":[{"pr":1.5}]}})"},
      {"pr element text", R"({"sync_msg":{"msg_entry":[{"pr":["1"]}]}})"},
      {"pr element beyond float32", R"({"sync_msg":{"msg_entry":[{"pr":[3.5e38]}]}})"},
      {"pr_init element beyond float32", R"({"sync_msg":{"msg_entry":[{"pr_init":[-1e39]}]}})"},
      {"pr huge exponent", R"({"sync_msg":{"msg_entry":[{"pr":[1e400]}]}})"},
      {"msg_entry not a list", R"({"sync_msg":{"msg_entry":{}}})"},
      {"msg_entry element not a record", R"({"sync_msg":{"msg_entry":[1]}})"},
      {"sync_msg not a record", R"({"sync_msg":[]})"},
      // The ignored fields are still checked.
      {"msg_id text", R"({"msg_id":"1","sync_msg":{}})"},
      {"msg_id beyond int64", R"({"msg_id":9223372036854775808})"},
      {"msg_id fraction", R"({"msg_id":1.5})"},
      {"version beyond int64", R"({"sync_msg":{"version":-9223372036854775809}})"},
      {"version exponent", R"({"sync_msg":{"version":1e3}})"},
      {"is_full number", R"({"sync_msg":{"is_full":1}})"},
      {"info not a record", R"({"sync_msg":{"msg_entry":[{"info":"x"}]}})"},
      {"info.file_size beyond int32",
       R"({"sync_msg":{"msg_entry":[{"show_id":"a","info":{"file_size":2147483648}}]}})"},
      {"info.file_size text", R"({"sync_msg":{"msg_entry":[{"info":{"file_size":"1"}}]}})"},
      {"info.name number", R"({"sync_msg":{"msg_entry":[{"info":{"name":1}}]}})"},
      {"error after good entries",
       R"({"sync_msg":{"msg_entry":[{"op_type":1,"show_id":"a"},{"op_type":true}]}})"},
      {"case-folded key checked", R"({"SYNC_MSG":{"Msg_Entry":[{"OP_TYPE":"1"}]}})"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSyncProto(c.text);
    EXPECT_FALSE(r.ok()) << c.name << ": " << c.text;
    // The error text is looked at only after a real refusal, so a wrongly accepted row reports one
    // failure instead of a second, misleading one.
    if (!r.ok()) {
      EXPECT_FALSE(r.message().empty()) << c.name;
    }
  }
}

TEST(DecodeSyncProto, NulByteRefusesTheWholeText) {
  using namespace std::string_literals;
  // The control: this text is accepted without the extra bytes, so the first two refusals below
  // can only come from what follows the closing brace.
  ASSERT_TRUE(DecodeSyncProto(R"({"msg_id":5})").ok());
  // The s suffix keeps the bytes from the NUL onward. As plain C strings the first row would end
  // at the brace and be accepted; as written it is 17 bytes long: 12 of JSON, the NUL and "junk".
  const std::string cases[] = {
      "{\"msg_id\":5}\0junk"s,
      "{\"msg_id\":5}\0"s,
      "{\"sync_msg\":{\"msg_entry\":[{\"pr\":[-0]}]}}\0junk"s,  // the other reading path
      "\0"s,
      "null\0"s,
  };
  // The length identifies the row on failure, since a NUL in the output would be hard to see. The
  // five lengths all differ: 17, 13, 45, 1 and 5.
  for (const auto& text : cases) EXPECT_FALSE(DecodeSyncProto(text).ok()) << text.size();
}

// An integer has no negative zero, so a reader that takes "-0" as an integer loses the sign. The
// rows mix it with plain zeros, spaces, exponent forms and ordinary numbers such as -10
// (0xC1200000), which must keep their own values.
TEST(DecodeSyncProto, NegativeZeroKeepsItsSign) {
  struct Case {
    const char* pr;
    std::vector<uint32_t> bits;
  };
  const Case cases[] = {
      {"[-0]", {0x80000000}},
      {"[ -0 ]", {0x80000000}},
      {"[-0,0,-0]", {0x80000000, 0, 0x80000000}},
      {"[0,-0.0,-0e0,-0E+5]", {0, 0x80000000, 0x80000000, 0x80000000}},
      {"[0]", {0}},
      {"[-10,10,-0,0]", {0xC1200000, 0x41200000, 0x80000000, 0}},
  };
  for (const auto& c : cases) {
    for (const char* key : {"pr", "pr_init"}) {
      // The key under test is appended as a repeat, giving for example
      // {"show_id":"-0","pr":[1],"pr_init":[1],"pr":[-0]}. The later list must replace the [1],
      // and the show_id holding "-0" as text must not disturb the reading.
      std::string text = std::string(R"({"sync_msg":{"msg_entry":[{"show_id":"-0","pr":[1],"pr_init":[1],")") +
                         key + "\":" + c.pr + "}]}}";
      auto r = DecodeSyncProto(text);
      ASSERT_TRUE(r.ok()) << text << ": " << r.message();
      const MsgEntry& e = r->GetSyncMsg().GetMsgEntry()[0];
      // The string_view makes this compare characters; == on two const char* would compare
      // addresses.
      const auto& list = std::string_view(key) == "pr" ? e.GetPr() : e.GetPrInit();
      // Must stop the test on a mismatch, because the loop below indexes the list by the expected
      // length.
      ASSERT_EQ(list.size(), c.bits.size()) << text;
      for (size_t i = 0; i < c.bits.size(); ++i) EXPECT_EQ(Bits(list[i]), c.bits[i]) << text << " " << i;
    }
  }
  // Writer to reader: a -0 coordinate comes back as -0.
  SyncProto p;
  p.sync_msg = std::make_shared<SyncMsg>();
  MsgEntry m;
  m.show_id = "a";
  m.pr = std::vector<float>{-0.0f, 0.0f, 1.0f};
  p.sync_msg->msg_entry = {m};
  const std::string wire = EncodeWire(p);
  // Checking the text before decoding it shows whether a lost sign is the writer's doing or the
  // reader's.
  ASSERT_NE(wire.find("[-0,0,1]"), std::string::npos) << wire;
  auto r = DecodeSyncProto(wire);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(Bits(r->GetSyncMsg().GetMsgEntry()[0].GetPr()[0]), 0x80000000u);
  EXPECT_EQ(Bits(r->GetSyncMsg().GetMsgEntry()[0].GetPr()[1]), 0u);
}

TEST(DecodeSyncProto, AcceptsByTheWrittenRules) {
  struct Case {
    const char* name;
    const char* text;
    // The number of entries expected after decoding; 0 also covers messages with no sync_msg,
    // whose getters yield an empty list.
    size_t entries;
    std::function<void(const SyncProto&)> check;
  };
  // In the rows with raw bytes, C5 BF is U+017F, the long s, which matches an ASCII s in a key. C3
  // B6 is an o with diaeresis, which does not match o, so the number under that key is skipped
  // instead of being refused as a show_id.
  const Case cases[] = {
      {"full update", R"({"msg_id":7,"sync_msg":{"is_full":true,"version":5,"msg_entry":[
          {"op_type":1,"show_id":"a","enabled":true,"pr":[1,2.5,-3],"pr_init":[0],"obj_type":"cube",
           "info":{"id":"i","name":"n","owner_id":"o","file_type":"f","category":"c","file_size":-2147483648,"relate_name":"r"}}]}})",
       1,
       [](const SyncProto& p) {
         EXPECT_EQ(p.GetMsgId(), 7);
         EXPECT_TRUE(p.GetSyncMsg().GetIsFull());
         EXPECT_EQ(p.GetSyncMsg().GetVersion(), 5);
         const auto& e = p.GetSyncMsg().GetMsgEntry()[0];
         EXPECT_EQ(e.GetOpType(), MsgEntry_UPD);
         EXPECT_EQ(e.GetShowId(), "a");
         EXPECT_TRUE(e.GetEnabled());
         EXPECT_EQ(e.GetPr(), (std::vector<float>{1, 2.5f, -3}));
         EXPECT_EQ(e.GetPrInit(), (std::vector<float>{0}));
         EXPECT_EQ(e.GetObjType(), "cube");
         EXPECT_EQ(e.GetInfo().GetFileSize(), INT32_MIN);
         EXPECT_EQ(e.GetInfo().GetRelateName(), "r");
       }},
      {"keys without regard to case", R"({"MSG_ID":3,"Sync_Msg":{"MSG_ENTRY":[{"Op_Type":1,"SHOW_ID":"x","PR":[1]}]}})", 1,
       [](const SyncProto& p) {
         EXPECT_EQ(p.GetMsgId(), 3);
         EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetShowId(), "x");
         EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetPr().size(), 1u);
       }},
      {"long s and Kelvin sign fold", "{\"\xC5\xBFync_msg\":{\"msg_entry\":[{\"\xC5\xBFhow_id\":\"q\"}]}}", 1,
       [](const SyncProto& p) { EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetShowId(), "q"); }},
      {"other non-ASCII key is unknown", "{\"sync_msg\":{\"msg_entry\":[{\"sh\xC3\xB6w_id\":5}]}}", 1,
       [](const SyncProto& p) { EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetShowId(), ""); }},
      {"unknown keys of any type ignored",
       R"({"x":[1,{"a":"b"}],"sync_msg":{"y":{"z":[true,null]},"msg_entry":[{"zz":"t","show_id":"a","op_type":1}]}})", 1,
       [](const SyncProto& p) { EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetShowId(), "a"); }},
      {"null leaves zero", R"({"msg_id":null,"sync_msg":{"version":null,"msg_entry":[{"op_type":null,"show_id":null,"enabled":null,"pr":null,"pr_init":[null,1],"info":null}]}})", 1,
       [](const SyncProto& p) {
         const auto& e = p.GetSyncMsg().GetMsgEntry()[0];
         EXPECT_EQ(e.GetOpType(), 0);
         // A null list stays distinct from an empty one; the "pr":[] row further down expects the
         // opposite answer.
         EXPECT_TRUE(e.pr.IsNull());
         // A null inside a list becomes 0 and keeps its place, so [null,1] still has two elements.
         EXPECT_EQ(e.GetPrInit(), (std::vector<float>{0, 1}));
         EXPECT_EQ(e.info, nullptr);
       }},
      {"null message", "null", 0, [](const SyncProto& p) { EXPECT_FALSE(p.HasSyncMsg()); }},
      {"null sync_msg", R"({"sync_msg":null})", 0, [](const SyncProto& p) { EXPECT_FALSE(p.HasSyncMsg()); }},
      {"empty list kept as empty, not null", R"({"sync_msg":{"msg_entry":[{"pr":[]}]}})", 1,
       [](const SyncProto& p) {
         EXPECT_FALSE(p.GetSyncMsg().GetMsgEntry()[0].pr.IsNull());
         EXPECT_TRUE(p.GetSyncMsg().GetMsgEntry()[0].GetPr().empty());
       }},
      {"op_type 2 and negative accepted", R"({"sync_msg":{"msg_entry":[{"op_type":2},{"op_type":-1}]}})", 2,
       [](const SyncProto& p) {
         // Reading checks only that op_type is an int32, not that it is a known operation, so code
         // that applies entries has to deal with other values itself.
         EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetOpType(), 2);
         EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[1].GetOpType(), -1);
       }},
      {"int64 edges", R"({"msg_id":-9223372036854775808,"sync_msg":{"version":9223372036854775807}})", 0,
       [](const SyncProto& p) {
         EXPECT_EQ(p.GetMsgId(), INT64_MIN);
         EXPECT_EQ(p.GetSyncMsg().GetVersion(), INT64_MAX);
       }},
      {"later key wins", R"({"sync_msg":{"msg_entry":[{"show_id":"a","SHOW_ID":"b","show_id":"c"}]}})", 1,
       [](const SyncProto& p) { EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetShowId(), "c"); }},
      {"repeated list decodes into the one read", R"({"sync_msg":{"msg_entry":[{"show_id":"a","enabled":true},{"show_id":"z"}],"msg_entry":[{"show_id":"b"}]}})", 1,
       [](const SyncProto& p) {
         EXPECT_EQ(p.GetSyncMsg().GetMsgEntry()[0].GetShowId(), "b");
         // The second list is decoded over the first: slot 0 takes show_id "b" but keeps enabled
         // from the entry read earlier, and the list shrinks from two entries to one.
         EXPECT_TRUE(p.GetSyncMsg().GetMsgEntry()[0].GetEnabled());
       }},
      {"whitespace around", " \n{ \"sync_msg\" : { } }\t", 0,
       [](const SyncProto& p) { EXPECT_TRUE(p.HasSyncMsg()); }},
  };
  for (const auto& c : cases) {
    auto r = DecodeSyncProto(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r->GetSyncMsg().GetMsgEntry().size(), c.entries) << c.name;
    // The checks index entries directly, and the EXPECT above does not stop the test, so a wrong
    // count must skip them.
    if (r->GetSyncMsg().GetMsgEntry().size() == c.entries) c.check(*r);
  }
}

TEST(DecodeSyncProto, FloatsRoundToNearestAndKeepSubnormals) {
  struct Case {
    const char* text;
    uint32_t bits;
  };
  // Floats have 24 significant bits, so 16777217 (2^24 + 1) lies midway between 16777216 and
  // 16777218 and goes to the even 16777216. 16777219 lies midway between 16777218 and 16777220 and
  // goes up to 16777220, whose last bit is even.
  const Case cases[] = {
      {"0.1", 0x3DCCCCCD},
      {"1", 0x3F800000},
      {"16777217", 0x4B800000},  // integer: one rounding, ties to even
      {"16777219", 0x4B800002},
      // Just above the halfway point between 1 and its successor: rounds up. Going through
      // double first would land exactly on the halfway point and round down to 1.
      {"1.00000005960464477539062500000000001", 0x3F800001},
      {"1.000000059604644775390625", 0x3F800000},  // exactly halfway: ties to even
      {"1e-45", 0x00000001},                        // smallest subnormal
      {"1.1754942e-38", 0x007FFFFF},                // largest subnormal
      {"-1e-45", 0x80000001},
      {"1e-50", 0x00000000},  // below every subnormal: zero, not an error
      {"3.4028235e38", 0x7F7FFFFF},
      {"3.4028235677973366e38", 0x7F7FFFFF},  // just below the halfway point to overflow
      {"123456789012345678901234567890", 0x6FC77488},  // beyond uint64: read from its text
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"sync_msg":{"msg_entry":[{"pr":[)") + c.text + "]}]}}";
    auto r = DecodeSyncProto(text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    ASSERT_EQ(r->GetSyncMsg().GetMsgEntry()[0].GetPr().size(), 1u);
    EXPECT_EQ(Bits(r->GetSyncMsg().GetMsgEntry()[0].GetPr()[0]), c.bits) << c.text;
  }
  // Exactly the overflow halfway point rounds to infinity, which does not fit.
  EXPECT_FALSE(DecodeSyncProto(R"({"sync_msg":{"msg_entry":[{"pr":[3.40282356779733661637539395458142568448e38]}]}})").ok());
}

// ---- writing ----

SyncProto Sample() {
  // Shared input for the encoding tests. It leaves is_full at false so that the goldens also show
  // an omitted field; changing any value here means changing both golden texts.
  SyncProto p;
  p.msg_id = 42;
  p.sync_msg = std::make_shared<SyncMsg>();
  p.sync_msg->version = 1700000003;
  MsgEntry upd;
  upd.op_type = MsgEntry_UPD;
  // The wire form escapes all five special characters here, while the debug form restores <, > and
  // & and leaves U+2028 and U+2029 escaped.
  upd.show_id = "a<b>&c\u2028\u2029";
  upd.enabled = true;
  // Covers both number styles: 1e-7 and 1e+21 take an exponent, the others do not. 123456.7f is
  // stored as 123456.703125, yet it must be written in the short form that reads back to the same
  // float.
  upd.pr = std::vector<float>{1e-7f, 0.1f, 1.0f, -2.5f, 1e21f, 123456.7f};
  // Empty but not null; the writer leaves it out all the same.
  upd.pr_init = std::vector<float>{};
  upd.obj_type = "cube";
  MsgEntry rem;
  // op_type stays 0, the value OpTypeText names REM, so a removal is written with nothing but its
  // show_id.
  rem.show_id = "gone";
  p.sync_msg->msg_entry = {upd, rem};
  return p;
}

TEST(Encode, WireGolden) {
  EXPECT_EQ(EncodeWire(Sample()),
            "{\"msg_id\":42,\"sync_msg\":{\"version\":1700000003,\"msg_entry\":["
            "{\"op_type\":1,\"show_id\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\",\"enabled\":true,"
            "\"pr\":[1e-7,0.1,1,-2.5,1e+21,123456.7],\"obj_type\":\"cube\"},"
            "{\"show_id\":\"gone\"}]}}");
  // Zero values left out: a full message of an uninitialised scene.
  SyncProto empty;
  empty.sync_msg = std::make_shared<SyncMsg>();
  empty.sync_msg->is_full = true;
  EXPECT_EQ(EncodeWire(empty), R"({"sync_msg":{"is_full":true}})");
  // A default record has no sync_msg at all, and the key is dropped rather than written as null.
  EXPECT_EQ(EncodeWire(SyncProto{}), "{}");
}

TEST(Encode, DebugGolden) {
  EXPECT_EQ(EncodeDebug(Sample()),
            "{\n"
            "    \"msg_id\": 42,\n"
            "    \"sync_msg\": {\n"
            "        \"version\": 1700000003,\n"
            "        \"msg_entry\": [\n"
            "            {\n"
            "                \"op_type\": 1,\n"
            "                \"show_id\": \"a<b>&c\\u2028\\u2029\",\n"
            "                \"enabled\": true,\n"
            "                \"pr\": [\n"
            "                    1e-7,\n"
            "                    0.1,\n"
            "                    1,\n"
            "                    -2.5,\n"
            "                    1e+21,\n"
            "                    123456.7\n"
            "                ],\n"
            "                \"obj_type\": \"cube\"\n"
            "            },\n"
            "            {\n"
            "                \"show_id\": \"gone\"\n"
            "            }\n"
            "        ]\n"
            "    }\n"
            "}");
}

// Only real escapes are turned back: an escaped backslash before "u0026" is text of its own.
TEST(Encode, DebugTracksEscapes) {
  struct Case {
    const char* showId;
    const char* debug;  // the show_id as the debug form writes it
  } cases[] = {
      {"a\\u0026b", R"("a\\u0026b")"},
      {"a\\&b", R"("a\\&b")"},
      {"\\\\u003c", R"("\\\\u003c")"},
      {"<\\>", R"("<\\>")"},
      {"x\\", R"("x\\")"},
      {"q\"&", R"("q\"&")"},
  };
  for (const auto& c : cases) {
    SyncProto p;
    p.sync_msg = std::make_shared<SyncMsg>();
    MsgEntry e;
    e.show_id = c.showId;
    p.sync_msg->msg_entry = {e};
    // show_id is the only field written for this entry, so no comma follows it, and the newline
    // pins the match to the end of the value.
    const std::string want = std::string("\"show_id\": ") + c.debug + "\n";
    // Both ways to the debug form are tried: from the record, and from an already encoded body
    // with id 0, which is also the record's default id.
    for (const std::string& debug : {EncodeDebug(p), EncodeDebug(0, EncodeWire(*p.sync_msg))}) {
      EXPECT_NE(debug.find(want), std::string::npos) << c.showId << "\n" << debug;
      // The debug form is JSON that reads back to the same show id.
      auto back = DecodeSyncProto(debug);
      ASSERT_TRUE(back.ok()) << debug;
      EXPECT_EQ(back->GetSyncMsg().GetMsgEntry()[0].show_id, c.showId);
    }
  }
}

TEST(Encode, DebugFromSharedBodyEqualsDebugOfRecord) {
  SyncProto p = Sample();
  EXPECT_EQ(EncodeDebug(p.msg_id, EncodeWire(*p.sync_msg)), EncodeDebug(p));
  // Repeats the comparison with id 0, where the msg_id line must vanish from both forms.
  p.msg_id = 0;
  EXPECT_EQ(EncodeDebug(0, EncodeWire(*p.sync_msg)), EncodeDebug(p));
}

// The body does not depend on the id, so one encoded body can be wrapped again for each id; id 0
// must give no msg_id key, just as encoding the whole record does.
TEST(Encode, SharedPiecesEqualTheWholeEncoding) {
  SyncProto p = Sample();
  for (int64_t id : {int64_t(0), int64_t(42), INT64_MAX}) {
    p.msg_id = id;
    EXPECT_EQ(WrapWire(id, EncodeWire(*p.sync_msg)), EncodeWire(p));
  }
  // Body from pre-encoded entries, for every combination of the omitted fields.
  for (bool full : {false, true}) {
    for (int64_t version : {int64_t(0), int64_t(-3), int64_t(99)}) {
      for (size_t n : {size_t(0), size_t(1), size_t(2)}) {
        SyncMsg m;
        m.is_full = full;
        m.version = version;
        // Held in a variable so that both iterators below come from the same vector; two separate
        // Sample() calls would give iterators into different ones.
        const SyncProto sample = Sample();
        m.msg_entry.assign(sample.sync_msg->msg_entry.begin(),
                           sample.sync_msg->msg_entry.begin() + n);
        std::vector<std::string> texts;
        for (const auto& e : m.msg_entry) {
          texts.emplace_back();
          AppendEntryWire(texts.back(), e);
        }
        // Taken only once texts is complete. Growing the vector moves its strings, and a short
        // string keeps its characters inside itself, so views taken earlier could dangle.
        std::vector<std::string_view> views(texts.begin(), texts.end());
        std::string body;
        AppendMsgWire(body, full, version, views);
        EXPECT_EQ(body, EncodeWire(m)) << full << " " << version << " " << n;
      }
    }
  }
}

TEST(Encode, ReadsBackWhatItWrites) {
  auto r = DecodeSyncProto(EncodeWire(Sample()));
  ASSERT_TRUE(r.ok()) << r.message();
  // Compares texts, not records: the empty pr_init is not written, so the record read back cannot
  // be relied on to match the sample in that field.
  EXPECT_EQ(EncodeWire(*r), EncodeWire(Sample()));
}

TEST(MsgIds, FreshAndNonNegative) {
  std::set<int64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    int64_t id = NewMsgId();
    EXPECT_GE(id, 0);
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated id would leave fewer than 10000 members.
  EXPECT_EQ(seen.size(), 10000u);
  SeedMsgIds(5);
  int64_t a = NewMsgId();
  SeedMsgIds(5);
  // The same seed must give the same first id, which lets a caller make ids predictable. The
  // generator stays seeded after this test.
  EXPECT_EQ(NewMsgId(), a);
}

TEST(OpType, Text) {
  EXPECT_EQ(OpTypeText(0), "REM");
  EXPECT_EQ(OpTypeText(1), "UPD");
  // Values without a name come out as decimal text, sign included.
  EXPECT_EQ(OpTypeText(2), "2");
  EXPECT_EQ(OpTypeText(-7), "-7");
}

TEST(Getters, ZeroWhenAbsent) {
  SyncProto p;
  // sync_msg is null here, yet the chained getter must work and yield zero values, so callers can
  // read through absent parts without checking each one.
  EXPECT_EQ(p.GetSyncMsg().GetVersion(), 0);
  EXPECT_TRUE(p.GetSyncMsg().GetMsgEntry().empty());
  MsgEntry e;
  EXPECT_EQ(e.GetInfo().GetFileSize(), 0);
  EXPECT_TRUE(e.GetPr().empty());
  e.show_id = "x";
  // Reset must bring a used entry back to its zero values.
  e.Reset();
  EXPECT_EQ(e.GetShowId(), "");
}

}  // namespace
}  // namespace syncmsg
