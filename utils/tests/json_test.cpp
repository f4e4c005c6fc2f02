/*
 * Pins the exact text that JsonEncode, JsonEncodeTo and JsonWriter produce. Most tests are tables:
 * Enc packs a value and its flags into a closure, and RunCases runs it and compares the result
 * with the wanted text. The small record types hand their fields to the encoder through a
 * JsonFields template, called with a callable that takes a key and a value. Beside the tables,
 * loops over fixed-seed random input encode a value, read the text back and compare it with what
 * went in.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <unordered_map>

namespace utils {
namespace {

// The encoding is held as a closure, not as ready text, so that it runs inside the try of RunCases
// and a throw is reported under the name of its row.
struct Case {
  std::string name;
  std::function<std::string()> encode;
  std::string want;
};

// A row that throws or differs is recorded as a failure and the loop goes on, so one run shows
// every broken row.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string got;
    try {
      got = c.encode();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": threw " << e.what();
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The value moves into a closure that std::function must be able to copy. Move-only values, such
// as Omits or a vector of unique_ptr, therefore need a hand-written lambda in the table. So does a
// string literal that should reach JsonEncode as an array, since T would be deduced here as const
// char*.
template <class T>
std::function<std::string()> Enc(T v, bool pretty = false, bool printNull = false, bool safe = false) {
  return [v = std::move(v), pretty, printNull, safe] { return JsonEncode(v, pretty, printNull, safe); };
}

// Encoded as its number, so UPD gives 1. REM is 0 and thus counts as empty for OmitEmpty.
enum class Op { REM = 0, UPD = 1 };

struct Point {
  float x = 0, y = 0, z = 0;
  template <class F>
  void JsonFields(F& f) const {
    f("x", x);
    f("y", y);
    f("z", z);
  }
};

struct Base {
  std::string id = "b1";
  template <class F>
  void JsonFields(F& f) const {
    f("id", id);
  }
};

struct Derived : Base {
  int n = 2;
  // This template hides the one in Base, so id reaches the output only through the explicit call
  // below.
  template <class F>
  void JsonFields(F& f) const {
    Base::JsonFields(f);  // embedded record: its fields first, in place
    f("n", n);
  }
};

// Every kind of value that OmitEmpty leaves out when empty.
struct Omits {
  bool b = false;
  int i = 0;
  uint64_t u = 0;
  float f32 = 0;
  double f64 = 0;
  Op op = Op::REM;
  std::string s;
  const char* cs = nullptr;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> o;
  std::shared_ptr<int> sp;
  // Makes the struct move-only, so tests capture it by reference or build it inside the lambda.
  std::unique_ptr<Point> up;
  // The list tells never filled from filled with nothing. A plain field writes these as null and
  // [], but OmitEmpty drops both.
  NullableList<int> nl;
  Bytes by;
  RawJson raw;
  nlohmann::json j;
  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("b", b);
    f.OmitEmpty("i", i);
    f.OmitEmpty("u", u);
    f.OmitEmpty("f32", f32);
    f.OmitEmpty("f64", f64);
    f.OmitEmpty("op", op);
    f.OmitEmpty("s", s);
    f.OmitEmpty("cs", cs);
    f.OmitEmpty("v", v);
    f.OmitEmpty("m", m);
    f.OmitEmpty("o", o);
    f.OmitEmpty("sp", sp);
    f.OmitEmpty("up", up);
    f.OmitEmpty("nl", nl);
    f.OmitEmpty("by", by);
    f.OmitEmpty("raw", raw);
    f.OmitEmpty("j", j);
  }
};

// Emptiness is judged on the outer value. An optional that holds 0 is written as "zero":0, while
// the bare int 0 in Omits is dropped, and a Point stays even when all its fields are 0.
struct Nested {
  Point p;  // a record is never "empty"
  std::optional<int> zero = 0;  // present: the optional holds a value
  template <class F>
  void JsonFields(F& f) const {
    f.OmitEmpty("p", p);
    f.OmitEmpty("zero", zero);
  }
};

struct Envelope {
  int code = 10200;
  std::string msg = "success";
  // Goes through the plain call, not OmitEmpty, so unset raw data shows up as "data":null and the
  // key is kept.
  RawJson data;
  template <class F>
  void JsonFields(F& f) const {
    f("code", code);
    f("msg", msg);
    f("data", data);
  }
};

struct EscKey {
  template <class F>
  void JsonFields(F& f) const {
    f("<k>", 1);
  }
};

// Each field uses the plain call, so the empty ones stay visible: [] for the vector, {} for the
// map and null for the never-filled list.
struct Doc {
  int a = 1;
  std::vector<int> empty;
  std::map<std::string, int> none;
  std::vector<Point> pts{{1, 2, 3}};
  NullableList<int> nl;
  template <class F>
  void JsonFields(F& f) const {
    f("a", a);
    f("empty", empty);
    f("none", none);
    f("pts", pts);
    f("nl", nl);
  }
};

// Has JsonWrite in place of JsonFields, so the type writes its whole value itself and comes out as
// the string "custom-7", not as an object.
struct Custom {
  int v = 7;
  void JsonWrite(JsonWriter& w) const { w.String("custom-" + std::to_string(v)); }
};

// The declared order differs from the alphabetical one, so an encoder that sorted record fields
// would put alpha first and fail the tests.
struct Order {
  std::string zeta = "z";
  std::string alpha = "a";
  int mid = 1;
  template <class F>
  void JsonFields(F& f) const {
    f("zeta", zeta);
    f("alpha", alpha);
    f("mid", mid);
  }
};

// A value that is absent at the top level becomes {} by default and null only with printNull.
// Pretty printing changes neither. Inside a list or a map an absent value is null whatever the
// flag, as ListsAndMaps shows.
TEST(JsonEncode, Nothing) {
  RunCases({
      {"nullptr", Enc(nullptr), "{}"},
      {"nullptr printNull", Enc(nullptr, false, true), "null"},
      {"nullopt", Enc(std::nullopt), "{}"},
      {"empty optional", Enc(std::optional<int>()), "{}"},
      {"empty optional printNull", Enc(std::optional<int>(), false, true), "null"},
      {"null shared_ptr", Enc(std::shared_ptr<Point>()), "{}"},
      {"null json", Enc(nlohmann::json()), "{}"},
      {"null json printNull pretty", Enc(nlohmann::json(), true, true), "null"},
      {"nothing pretty", Enc(nullptr, true), "{}"},
      {"value optional", Enc(std::optional<int>(3)), "3"},
  });
}

// int8_t and uint8_t are character types in C++, so the rows for -128 and 255 guard against
// writing them as characters. A variant is written as the alternative it holds, and monostate
// counts as nothing.
TEST(JsonEncode, Scalars) {
  RunCases({
      {"true", Enc(true), "true"},
      {"false", Enc(false), "false"},
      {"zero", Enc(0), "0"},
      {"negative", Enc(-5), "-5"},
      {"int64 min", Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"int8", Enc(int8_t(-128)), "-128"},
      {"uint8 is a number", Enc(uint8_t(255)), "255"},
      {"short", Enc(short(-3)), "-3"},
      {"enum as number", Enc(Op::UPD), "1"},
      {"monostate", Enc(std::variant<std::monostate, int>()), "{}"},
      {"variant int", Enc(std::variant<std::monostate, int, std::string>(4)), "4"},
      {"variant text", Enc(std::variant<std::monostate, int, std::string>("t")), "\"t\""},
      {"custom", Enc(Custom{}), "\"custom-7\""},
  });
}

// Magnitudes from 1e-6 up to, but not including, 1e21 are written plainly; others get an exponent
// with a sign and no padding zero, as in 1e-7 and 1e+21. Width matters: 0.3f gives 0.3, but the
// same float widened to double needs 0.30000001192092896 to read back exactly. Negative zero keeps
// its sign.
TEST(JsonEncode, Floats) {
  RunCases({
      // 32-bit: the shortest text that reads back as the same float.
      {"f 0.1", Enc(0.1f), "0.1"},
      {"f 0.3", Enc(0.3f), "0.3"},
      {"f 1", Enc(1.0f), "1"},
      {"f -0", Enc(-0.0f), "-0"},
      {"f 0", Enc(0.0f), "0"},
      {"f 1.5", Enc(1.5f), "1.5"},
      {"f 16777216", Enc(16777216.0f), "16777216"},
      {"f 1e20 plain", Enc(1e20f), "100000000000000000000"},
      {"f 1e21 exponent", Enc(1e21f), "1e+21"},
      {"f max", Enc(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {"f 1e-6 plain", Enc(1e-6f), "0.000001"},
      {"f 1e-7 exponent", Enc(1e-7f), "1e-7"},
      {"f 9.99999e-7", Enc(9.99999e-7f), "9.99999e-7"},
      {"f -1.25e-8", Enc(-1.25e-8f), "-1.25e-8"},
      {"f denormal", Enc(std::numeric_limits<float>::denorm_min()), "1e-45"},
      {"f 123.456", Enc(123.456f), "123.456"},
      // 64-bit.
      {"d 0.1", Enc(0.1), "0.1"},
      {"d float widened", Enc(double(0.3f)), "0.30000001192092896"},
      {"d 1e20", Enc(1e20), "100000000000000000000"},
      {"d 1e21", Enc(1e21), "1e+21"},
      {"d 123456789.125", Enc(123456789.125), "123456789.125"},
      {"d 2^53+2", Enc(9007199254740994.0), "9007199254740994"},
      {"d 1e-6", Enc(1e-6), "0.000001"},
      {"d 1e-7", Enc(1e-7), "1e-7"},
      {"d 1.5e-10", Enc(1.5e-10), "1.5e-10"},
      {"d 1e-100", Enc(1e-100), "1e-100"},
      {"d 1e100", Enc(1e100), "1e+100"},
      {"d min denormal", Enc(5e-324), "5e-324"},
      {"d max", Enc(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"d -0.000123", Enc(-0.000123), "-0.000123"},
      {"d 100", Enc(100.0), "100"},
  });
}

TEST(JsonEncode, FloatsReadBack) {
  // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    // Random bits copied into the number spread over the whole exponent range, which random
    // decimal values would hardly reach.
    std::memcpy(&d, &bits, sizeof d);
    float f;
    // Takes 32 bits from the middle of the same draw, so the float gets a pattern of its own
    // without a second call to the generator.
    uint32_t b32 = uint32_t(bits >> 17);
    std::memcpy(&f, &b32, sizeof f);
    // Random patterns include NaN and the infinities, which the encoder refuses, so they are
    // skipped.
    if (std::isfinite(d)) {
      std::string t = JsonEncode(d);
      ASSERT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
      double a = std::fabs(d);
      // Restates the rule for the exponent form. Zero is excluded by hand: it lies below 1e-6 but
      // is written plainly.
      bool e = a != 0 && (a < 1e-6 || a >= 1e21);
      ASSERT_EQ(t.find('e') != std::string::npos, e) << t;
    }
    if (std::isfinite(f)) {
      std::string t = JsonEncode(f);
      ASSERT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
      // Catches a padded exponent such as 1e-07 where 1e-7 is wanted.
      ASSERT_EQ(t.find("e-0"), std::string::npos) << t;
    }
  }
}

// JSON has no text for these values, so encoding fails at whatever depth they sit: bare, in a
// record, in a list or in an nlohmann value, where that library's own dump would write null.
TEST(JsonEncode, NaNAndInfinitiesThrow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(JsonEncode(nan), JsonError);
  EXPECT_THROW(JsonEncode(inf), JsonError);
  EXPECT_THROW(JsonEncode(-inf), JsonError);
  EXPECT_THROW(JsonEncode(std::numeric_limits<float>::quiet_NaN()), JsonError);
  // The cast is needed because braces refuse to narrow a double variable to float.
  EXPECT_THROW(JsonEncode(Point{0, float(inf), 0}), JsonError);
  EXPECT_THROW(JsonEncode(std::vector<double>{1, nan}), JsonError);
  EXPECT_THROW(JsonEncode(nlohmann::json{{"a", nan}}), JsonError);
  // EXPECT_THROW checks only the type, so the message needs its own catch. The same call has
  // already been shown to throw above.
  try {
    JsonEncode(nan);
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "json: unsupported value: NaN");
  }
}

TEST(JsonEncode, Strings) {
  RunCases({
      {"empty", Enc(std::string()), R"("")"},
      {"empty view holding no pointer", Enc(std::string_view()), R"("")"},  // checked under UBSan
      {"plain", Enc(std::string("hello world")), R"("hello world")"},
      {"two-char escapes", Enc(std::string("q\" b\\ n\n r\r t\t")), R"("q\" b\\ n\n r\r t\t")"},
      {"backspace and formfeed are \\u", Enc(std::string("\b\f")), R"("\u0008\u000c")"},
      {"control chars", Enc(std::string("\x01\x1f", 2) + std::string(1, '\0')), R"("\u0001\u001f\u0000")"},
      {"DEL and slash as is", Enc(std::string("\x7f/")), "\"\x7f/\""},
      {"html escaped", Enc(std::string("<a href=\"x\">&</a>")), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"html safePrint", Enc(std::string("<a>&</a>"), false, false, true), R"("<a>&</a>")"},
      {"line separators", Enc(std::string("a\u2028b\u2029c")), R"("a\u2028b\u2029c")"},
      {"line separators safePrint", Enc(std::string("a\u2028b\u2029c"), false, false, true), R"("a\u2028b\u2029c")"},
      {"utf8 kept", Enc(std::string("h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa7")),
       "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xe2\x80\xa7\""},
      {"invalid byte", Enc(std::string("a\xff" "b")), R"("a\ufffdb")"},
      {"truncated sequence", Enc(std::string("\xe2\x82")), R"("\ufffd\ufffd")"},
      {"truncated at end", Enc(std::string("x\xf0\x9f\x98")), R"("x\ufffd\ufffd\ufffd")"},
      {"overlong", Enc(std::string("\xc0\xaf")), R"("\ufffd\ufffd")"},
      {"surrogate", Enc(std::string("\xed\xa0\x80")), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", Enc(std::string("\xf4\x90\x80\x80")), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation", Enc(std::string("\x80")), R"("\ufffd")"},
      {"string_view", Enc(std::string_view("sv")), R"("sv")"},
      {"literal", [] { return JsonEncode("lit"); }, R"("lit")"},
      {"null const char*", Enc(static_cast<const char*>(nullptr), false, true), "null"},
      {"null const char* is nothing", Enc(static_cast<const char*>(nullptr)), "{}"},
      {"null const char* in a list", Enc(std::vector<const char*>{nullptr, "a"}), R"([null,"a"])"},
  });
}

TEST(JsonEncode, SafePrintNeverRewritesUserText) {
  // User text that already holds the six characters \u003c (and friends) must come out as
  // text that parses back to exactly that user text, in every mode.
  const std::vector<std::string> texts = {
      "\\u003c", "a\\u003cb", "\\\\u003e&", "x\\u0026y<", "<\\u003c>", "\\", "\\u00", "a<b", "\"<\"",
  };
  for (const auto& t : texts) {
    for (int mode = 0; mode < 8; ++mode) {
      // The low three bits of mode choose the flags, so 0 to 7 covers every combination; mode 5 is
      // pretty and safePrint without printNull.
      bool pretty = mode & 1, printNull = mode & 2, safe = mode & 4;
      // The text is used once as a value and once as a key, so both paths are checked. No text in
      // the list equals "t", so the two entries can't collide.
      std::map<std::string, std::string> doc{{"t", t}, {t, "key"}};
      std::string out = JsonEncode(doc, pretty, printNull, safe);
      // Declared outside the assertion because the macro runs its statement in a block of its own.
      nlohmann::json back;
      ASSERT_NO_THROW(back = nlohmann::json::parse(out)) << out;
      EXPECT_EQ(back["t"], t) << out;
      EXPECT_EQ(back[t], "key") << out;
    }
  }
  EXPECT_EQ(JsonEncode(std::string("\\u003c"), false, false, true), R"("\\u003c")");
  EXPECT_EQ(JsonEncode(std::string("a<b"), false, false, true), R"("a<b")");

  // Random texts over the characters that matter.
  std::mt19937 rng(7);
  const std::string alphabet = "\\u003ce26<>&\"\n";
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    // Gives 0 to 15 characters, so the empty text is drawn too.
    for (int k = int(rng() % 16); k > 0; --k) t.push_back(alphabet[rng() % alphabet.size()]);
    for (bool safe : {false, true}) {
      std::string out = JsonEncode(t, false, false, safe);
      ASSERT_EQ(nlohmann::json::parse(out).get<std::string>(), t) << out;
      if (safe) {
        ASSERT_EQ(out.find("\\u003c"), std::string::npos) << out;
      } else {
        // By default these three characters leave only as escapes, so a raw one anywhere is a
        // failure.
        ASSERT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
      }
    }
  }
}

TEST(JsonEncode, SafePrintChangesOnlyTheThreeCharacters) {
  // Without user text holding backslash sequences, safePrint differs from the default exactly
  // by the three characters written as themselves.
  std::map<std::string, nlohmann::json> doc{
      {"a<b", nlohmann::json::parse(R"({"h":"<b>&amp;</b>","n":[1,2.5,"x>y"]})")},
      {"plain", "text \u2028 \x01"},
  };
  for (bool pretty : {false, true}) {
    std::string esc = JsonEncode(doc, pretty);
    std::string expect = esc;
    for (auto [from, to] : {std::pair{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}}) {
      // Each escape is six characters long, hence the 6. The loop ends because the replacement
      // never contains the text searched for.
      for (size_t p; (p = expect.find(from)) != std::string::npos;) expect.replace(p, 6, to);
    }
    EXPECT_EQ(JsonEncode(doc, pretty, false, true), expect);
  }
}

TEST(JsonEncode, RandomTextRoundTrips) {
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    // Random code points (no surrogates) as UTF-8.
    std::string t;
    for (int k = int(rng() % 20); k > 0; --k) {
      uint32_t cp;
      // Each case covers one UTF-8 length: up to 0x7F, 0x7FF, 0xFFFF and 0x10FFFF. Drawing the
      // length first keeps short forms as frequent as long ones.
      switch (rng() % 4) {
        case 0: cp = rng() % 0x80; break;
        case 1: cp = 0x80 + rng() % 0x780; break;
        case 2: cp = 0x800 + rng() % 0xF800; break;
        default: cp = 0x10000 + rng() % 0x100000; break;
      }
      // Surrogates can't be encoded in valid UTF-8 and would come back as U+FFFD. Mapping them to
      // U+2028 also feeds the separator check at the end of the loop.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x2028;
      if (cp < 0x80) {
        t.push_back(char(cp));
      } else if (cp < 0x800) {
        t.push_back(char(0xC0 | cp >> 6));
        t.push_back(char(0x80 | (cp & 63)));
      } else if (cp < 0x10000) {
        // For 0x2028 the three bytes are E2 (0xE0 | 2), 80 (the middle six bits are 0) and A8
        // (0x80 | 0x28).
        t.push_back(char(0xE0 | cp >> 12));
        t.push_back(char(0x80 | (cp >> 6 & 63)));
        t.push_back(char(0x80 | (cp & 63)));
      } else {
        t.push_back(char(0xF0 | cp >> 18));
        t.push_back(char(0x80 | (cp >> 12 & 63)));
        t.push_back(char(0x80 | (cp >> 6 & 63)));
        t.push_back(char(0x80 | (cp & 63)));
      }
    }
    // Odd rounds run with safePrint, even rounds without.
    std::string out = JsonEncode(t, false, false, i % 2);
    ASSERT_EQ(nlohmann::json::parse(out).get<std::string>(), t);
    // E2 80 A8 is U+2028 in UTF-8. It must appear only as an escape, in both modes.
    ASSERT_EQ(out.find("\xe2\x80\xa8"), std::string::npos);
  }
}

TEST(JsonEncode, Records) {
  Omits full;
  full.b = true;
  full.i = -1;
  full.u = 2;
  full.f32 = 0.5f;
  full.f64 = 0.25;
  full.op = Op::UPD;
  full.s = "s";
  full.cs = "c";
  full.v = {1};
  full.m = {{"k", 1}};
  // A present zero: the optional holds a value, so OmitEmpty keeps it. The pointer to 0 below is
  // kept for the same reason, as only a null pointer counts as empty.
  full.o = 0;
  full.sp = std::make_shared<int>(0);
  full.up = std::make_unique<Point>();
  full.nl.SetEmpty();
  full.nl.push_back(3);
  // One byte 0x01 is padded to the six-bit groups 0 and 16, which are A and Q, so the output is
  // "AQ==".
  full.by = Bytes(std::string("\x01"));
  full.raw = RawJson("[]");
  // An empty object is not the null that j starts as, so it is kept and written as {}.
  full.j = nlohmann::json::object();
  // Captured by reference because the struct can't be copied; it outlives the RunCases call below.
  auto fullText = [&full] { return JsonEncode(full); };

  Omits emptyFilled;
  emptyFilled.nl.SetEmpty();  // filled with nothing: still empty for OmitEmpty

  RunCases({
      {"declared order", Enc(Order{}), R"({"zeta":"z","alpha":"a","mid":1})"},
      {"embedded record", Enc(Derived{}), R"({"id":"b1","n":2})"},
      {"all omitted", [] { return JsonEncode(Omits{}); }, "{}"},
      {"filled-empty list omitted", [&] { return JsonEncode(emptyFilled); }, "{}"},
      {"none omitted", fullText,
       R"({"b":true,"i":-1,"u":2,"f32":0.5,"f64":0.25,"op":1,"s":"s","cs":"c","v":[1],"m":{"k":1},)"
       R"("o":0,"sp":0,"up":{"x":0,"y":0,"z":0},"nl":[3],"by":"AQ==","raw":[],"j":{}})"},
      {"nested record kept", Enc(Nested{}), R"({"p":{"x":0,"y":0,"z":0},"zero":0})"},
      {"envelope data null", Enc(Envelope{}), R"({"code":10200,"msg":"success","data":null})"},
      {"envelope raw data", Enc(Envelope{10200, "success", RawJson(R"({"id": "x"})")}),
       R"({"code":10200,"msg":"success","data":{"id":"x"}})"},
      {"record pointer", [] { Point p{1, 2, 3}; return JsonEncode(&p); }, R"({"x":1,"y":2,"z":3})"},
      {"escaped key", [] { return JsonEncode(EscKey{}); }, R"({"\u003ck\u003e":1})"},
  });
}

TEST(JsonEncode, ListsAndMaps) {
  NullableList<int> never;
  NullableList<int> filledEmpty;
  filledEmpty.SetEmpty();
  NullableList<std::string> assigned = std::vector<std::string>{"a"};
  // Map keys are ordered by the bytes of their text, whatever the container: -1, 1, 10, 2 for int
  // keys, B before a, and é (first byte C3) after zz. A vector of uint8_t is treated as bytes: 1,
  // 2, 3 split into the six-bit groups 0, 16, 8, 3, giving "AQID". The bytes FB FF give "+/8=",
  // which pins the standard base64 alphabet and not the URL one.
  RunCases({
      {"empty vector", Enc(std::vector<int>()), "[]"},
      {"vector", Enc(std::vector<int>{1, 2, 3}), "[1,2,3]"},
      {"never-filled list", Enc(never), "null"},
      {"filled-empty list", Enc(filledEmpty), "[]"},
      {"assigned list", Enc(assigned), R"(["a"])"},
      {"optional vector absent", Enc(std::map<std::string, std::optional<std::vector<int>>>{{"a", std::nullopt}}), R"({"a":null})"},
      {"optional vector empty", Enc(std::optional<std::vector<int>>(std::vector<int>{})), "[]"},
      {"nested", Enc(std::vector<std::vector<int>>{{}, {1}, {2, 3}}), "[[],[1],[2,3]]"},
      {"array", Enc(std::array<int, 3>{1, 2, 3}), "[1,2,3]"},
      {"vector<bool>", Enc(std::vector<bool>{true, false}), "[true,false]"},
      {"list", Enc(std::list<std::string>{"x", "y"}), R"(["x","y"])"},
      {"set", Enc(std::set<int>{3, 1}), "[1,3]"},
      {"vector of records", Enc(std::vector<Point>{{1, 0, 0}}), R"([{"x":1,"y":0,"z":0}])"},
      {"vector of optionals", Enc(std::vector<std::optional<int>>{1, std::nullopt}), "[1,null]"},
      {"empty map", Enc(std::map<std::string, int>()), "{}"},
      {"map sorted", Enc(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"B", 0}}), R"({"B":0,"a":1,"b":2})"},
      {"unordered map sorted", Enc(std::unordered_map<std::string, int>{{"zz", 1}, {"a", 2}, {"m", 3}, {"\xc3\xa9", 4}}),
       "{\"a\":2,\"m\":3,\"zz\":1,\"\xc3\xa9\":4}"},
      {"int keys sorted as text", Enc(std::map<int, std::string>{{1, "a"}, {10, "b"}, {2, "c"}, {-1, "d"}}),
       R"({"-1":"d","1":"a","10":"b","2":"c"})"},
      {"transparent map", Enc(std::map<std::string, int, std::less<>>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {"optional map absent", Enc(std::vector<std::optional<std::map<std::string, int>>>{std::nullopt}), "[null]"},
      {"bytes", Enc(Bytes(std::string("\xfb\xff"))), R"("+/8=")"},
      {"bytes empty", Enc(Bytes()), R"("")"},
      {"bytes padding", Enc(std::vector<Bytes>{Bytes(std::string("f")), Bytes(std::string("fo")), Bytes(std::string("foo"))}),
       R"(["Zg==","Zm8=","Zm9v"])"},
      {"uint8 vector is bytes", Enc(std::vector<uint8_t>{1, 2, 3}), R"("AQID")"},
      {"null pointer", Enc(std::vector<const int*>{nullptr}), "[null]"},
      {"unique_ptr", [] { std::vector<std::unique_ptr<int>> v; v.push_back(std::make_unique<int>(5)); v.emplace_back(); return JsonEncode(v); }, "[5,null]"},
  });
}

TEST(JsonEncode, NlohmannValuesUseOurRules) {
  // The values are written by the encoder's own rules, not by nlohmann's dump: 1.0 becomes 1 and
  // 1e-7 gets no padding zero. The largest uint64 must stay an integer, since a double can't hold
  // it exactly. Nulls inside the array stay although printNull is off.
  auto j = nlohmann::json::parse(R"({"z": 1, "a": [true, null, 1.0, 1e-7, -3, 18446744073709551615], "h": "<&>", "e": {}, "l": []})");
  RunCases({
      {"compact", Enc(j), R"({"a":[true,null,1,1e-7,-3,18446744073709551615],"e":{},"h":"\u003c\u0026\u003e","l":[],"z":1})"},
      {"safe", Enc(j, false, false, true), R"({"a":[true,null,1,1e-7,-3,18446744073709551615],"e":{},"h":"<&>","l":[],"z":1})"},
      {"pretty", Enc(nlohmann::json::parse(R"({"b":[1,{"c":null}],"a":{}})"), true),
       "{\n    \"a\": {},\n    \"b\": [\n        1,\n        {\n            \"c\": null\n        }\n    ]\n}"},
      {"string with controls", Enc(nlohmann::json("\b\u2028")), R"("\u0008\u2028")"},
      {"binary as base64", Enc(nlohmann::json::binary({0xfb, 0xff})), R"("+/8=")"},
  });
}

TEST(JsonEncode, RawJson) {
  // Raw text is checked and stripped of whitespace but not decoded: 1.0, 1E5 and existing escapes
  // pass through unchanged. Only what every string must obey is rewritten: HTML characters, line
  // separators and invalid UTF-8. With pretty on, the raw part is indented again from the depth
  // where it sits.
  RunCases({
      {"compacted", Enc(RawJson(" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : { } } ")), R"({"a":[1,2],"b":{}})"},
      {"numbers verbatim", Enc(RawJson("[1.0, 1E5, -0, 0.5e-3, 10]")), "[1.0,1E5,-0,0.5e-3,10]"},
      {"escapes verbatim", Enc(RawJson(R"(["\u00e9\/\n\"", "\\u003c"])")), R"(["\u00e9\/\n\"","\\u003c"])"},
      {"html escaped", Enc(RawJson(R"({"<k>":"a&b"})")), R"({"\u003ck\u003e":"a\u0026b"})"},
      {"html safePrint", Enc(RawJson(R"({"<k>":"a&b"})"), false, false, true), R"({"<k>":"a&b"})"},
      {"line separator escaped", Enc(RawJson("\"a\xe2\x80\xa8\"")), R"("a\u2028")"},
      // Invalid UTF-8 in raw text goes out as U+FFFD, byte by byte, as in every other string.
      {"invalid byte", Enc(RawJson("[\"a\xff" "b\"]")), R"(["a\ufffdb"])"},
      {"invalid key", Enc(RawJson("{\"\xc0\xaf\":1}")), R"({"\ufffd\ufffd":1})"},
      {"truncated at end", Enc(RawJson("\"x\xf0\x9f\x98\"")), R"("x\ufffd\ufffd\ufffd")"},
      {"surrogate", Enc(RawJson("\"\xed\xa0\x80\"")), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", Enc(RawJson("\"\xf4\x90\x80\x80\"")), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"separator cut short", Enc(RawJson("\"\xe2\x80\"")), R"("\ufffd\ufffd")"},
      {"valid kept", Enc(RawJson("\"\xc3\xa9\xf0\x9f\x98\x80\"")), "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"scalars", Enc(std::vector<RawJson>{RawJson("true"), RawJson("false"), RawJson("null"), RawJson("\"s\"")}),
       R"([true,false,null,"s"])"},
      {"empty raw is null", Enc(std::vector<RawJson>{RawJson()}), "[null]"},
      {"pretty re-indented at depth",
       Enc(std::map<std::string, RawJson>{{"k", RawJson(R"({"a":[1,{}],"b":[]})")}}, true),
       "{\n    \"k\": {\n        \"a\": [\n            1,\n            {}\n        ],\n        \"b\": []\n    }\n}"},
  });
  // Malformed texts: cut-off values, trailing commas, leading zeros, a raw control byte, bad
  // escapes, two values in a row. Whitespace alone is refused as well, whereas a
  // default-constructed RawJson is written as null.
  const std::vector<std::string> bad = {
      "{",  "[1,]", "{\"a\"}", "{\"a\":1,}", "01", "tru", "nul", "\"a", "\"\x01\"", "1 2", "{'a':1}",
      "-",  "1.",   "1e",      ".5",        "+1", "\"\\x\"", "\"\\u12g4\"", "[1 2]", "{1:2}", "   ",
  };
  for (const auto& b : bad) EXPECT_THROW(JsonEncode(RawJson(b)), JsonError) << b;
}

// Each level indents by four spaces. Empty lists and maps stay on one line, and a scalar gets no
// line break.
TEST(JsonEncode, PrettyPrint) {
  RunCases({
      {"record", Enc(Doc{}, true),
       "{\n    \"a\": 1,\n    \"empty\": [],\n    \"none\": {},\n    \"pts\": [\n        {\n"
       "            \"x\": 1,\n            \"y\": 2,\n            \"z\": 3\n        }\n    ],\n"
       "    \"nl\": null\n}"},
      {"scalar", Enc(5, true), "5"},
      {"empty object", Enc(std::map<std::string, int>(), true), "{}"},
      {"array", Enc(std::vector<std::string>{"a", "<"}, true, false, true), "[\n    \"a\",\n    \"<\"\n]"},
  });
}

TEST(JsonWriter, HandBuilt) {
  JsonWriter w;
  w.BeginObject();
  w.Key("code");
  w.Int(10200);
  // Writes the record's fields into the object that is already open, without braces of their own,
  // so they land between code and list.
  w.Fields(Order{});
  w.Key("list");
  w.BeginArray();
  w.Uint(1);
  w.Float(0.1f);
  // The float is widened to double first, so the shortest exact text is 0.10000000149011612, where
  // Float gives 0.1.
  w.Double(0.1f);
  w.Null();
  w.Bool(false);
  w.String("<");
  w.Base64("f");
  w.Raw(" [ ] ");
  // nlohmann reads a braced list of pairs that start with strings as an object, and its keys come
  // out sorted.
  w.Json(nlohmann::json{{"b", 1}, {"a", 2}});
  w.Value(std::vector<int>{});
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"code":10200,"zeta":"z","alpha":"a","mid":1,"list":[1,0.1,0.10000000149011612,null,false,"\u003c","Zg==",[],{"a":2,"b":1},[]]})");

  std::string out = "prefix:";
  // This writer appends to a string the caller owns, so the prefix stays and the result is read
  // from out without Take.
  JsonWriter pw(out, JsonOptions{true, true});
  pw.BeginArray();
  pw.String("<");
  pw.BeginObject();
  pw.EndObject();
  pw.EndArray();
  EXPECT_EQ(out, "prefix:[\n    \"<\",\n    {}\n]");

  std::string app = "x=";
  JsonEncodeTo(app, std::vector<int>{1});
  EXPECT_EQ(app, "x=[1]");
}

TEST(JsonEncode, RunawayNestingThrows) {
  // The brackets balance, so the text is well formed and only its depth can be the reason for the
  // error. Without a limit, a recursive walk this deep could exhaust the stack.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_THROW(JsonEncode(RawJson(deep)), JsonError);
}

}  // namespace
}  // namespace utils
