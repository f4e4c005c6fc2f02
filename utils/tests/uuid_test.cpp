/*
 * Checks UUID generation, parsing and conversion against known values and against the bit layout
 * of RFC 4122. Name-based identifiers are compared with fixed answers, while random and time-based
 * ones are checked for version, variant and uniqueness, the latter across threads. Parsing is
 * tested with its accepted spellings and with the exact error texts, and the binary and scan
 * conversions by round trips.
 */
#include "utils/uuid.h"

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using utils::UUID;

TEST(UUID, V5KnownAnswers) {
  struct Case {
    const UUID* ns;
    const char* name;
    const char* want;
  };
  // Values of RFC 4122 implementations (python's uuid.uuid5).
  const Case cases[] = {
      {&utils::NamespaceDNS, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {&utils::NamespaceDNS, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {&utils::NamespaceURL, "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
  };
  for (const Case& c : cases) {
    UUID u = utils::NewV5(*c.ns, c.name);
    EXPECT_EQ(u.String(), c.want) << c.name;
    EXPECT_EQ(u.Version(), 5);
    EXPECT_EQ(u.GetVariant(), UUID::VariantRFC4122);
  }
}

TEST(UUID, GenUUIDIsFreshVersion5) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = utils::GenUUID();
    // The canonical form has 32 hex digits and 4 dashes. Index 14 is the version digit, and index
    // 19 holds the variant bits 10, so it can be just 8, 9, a or b.
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '5') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    auto u = utils::FromString(s);
    ASSERT_TRUE(u.ok()) << u.message();
    EXPECT_EQ(u->Version(), 5);
    EXPECT_EQ(u->GetVariant(), UUID::VariantRFC4122);
    EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
  }
}

TEST(UUID, V4VersionAndVariant) {
  UUID a = utils::NewV4(), b = utils::NewV4();
  EXPECT_EQ(a.Version(), 4);
  EXPECT_EQ(a.GetVariant(), UUID::VariantRFC4122);
  EXPECT_NE(a, b);
}

TEST(UUID, V1FromManyThreadsAllDistinct) {
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // Every thread writes to its own vector, and the outer vector was sized beforehand, so no
      // lock is needed and the generator is the one thing the threads contend for.
      got[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) got[t].push_back(utils::NewV1().String());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : got)
    for (auto& s : v) {
      EXPECT_EQ(s[14], '1');
      all.insert(s);
    }
  // A set drops repeats, so a single identifier handed out twice among the 40000 makes the size
  // fall short.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));

  // The node and the time layout: bytes 10-15 are the same for every identifier, and the
  // 60-bit timestamp is close to now.
  UUID u = utils::NewV1(), v = utils::NewV1();
  EXPECT_EQ(u.GetVariant(), UUID::VariantRFC4122);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(u.Bytes()[i], v.Bytes()[i]);
  const auto& b = u.Bytes();
  // The timestamp is stored with its low part first: bytes 0-3 are the low 32 bits, bytes 4-5 the
  // middle 16 and bytes 6-7 the high 12. The mask removes the version digit that shares byte 6.
  uint64_t ts100 = (uint64_t(b[6] & 0x0f) << 56) | (uint64_t(b[7]) << 48) | (uint64_t(b[4]) << 40) |
                   (uint64_t(b[5]) << 32) | (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) |
                   (uint64_t(b[2]) << 8) | uint64_t(b[3]);
  // Version 1 counts steps of 100 ns from 15 October 1582. The constant is the number of such
  // steps up to 1970, and ten million of them make a second.
  uint64_t unixSec = (ts100 - 0x01B21DD213814000ULL) / 10000000ULL;
  EXPECT_NEAR(double(unixSec), double(time(nullptr)), 5.0);
}

TEST(UUID, ParseFormsAndErrors) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Braces, the urn prefix and upper case are accepted on input, but String must give back the
  // plain lower-case form for each of them.
  for (const std::string& form : {canon, std::string("{") + canon + "}", "urn:uuid:" + canon,
                                  std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8")}) {
    auto u = utils::FromString(form);
    ASSERT_TRUE(u.ok()) << form << ": " << u.message();
    EXPECT_EQ(*u, utils::NamespaceDNS) << form;
    EXPECT_EQ(u->String(), canon);
  }
  struct Bad {
    std::string text;
    std::string err;
  };
  // The length is judged before the format: 31 characters are "too short", while 32 digits without
  // dashes get as far as "invalid string format". An opening brace without its partner is a format
  // error too, although a lone closing one counts as too long.
  const Bad bad[] = {
      {canon.substr(0, 31), "uuid: UUID string too short: " + canon.substr(0, 31)},
      {canon + "0", "uuid: UUID string too long: " + canon + "0"},
      {"{" + canon + "}x", "uuid: UUID string too long: {" + canon + "}x"},
      {canon + "}", "uuid: UUID string too long: " + canon + "}"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "uuid: invalid string format"},
      {"6ba7b8109dad11d180b400c04fd430c8", "uuid: invalid string format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "uuid: UUID string too short: 6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      {"6ba7b81g-9dad-11d1-80b4-00c04fd430c8", "encoding/hex: invalid byte: U+0067 'g'"},
      {"{" + canon, "uuid: invalid string format"},
  };
  for (const Bad& b : bad) {
    auto u = utils::FromString(b.text);
    ASSERT_FALSE(u.ok()) << b.text;
    EXPECT_EQ(u.message(), b.err) << b.text;
  }
}

TEST(UUID, BinaryAndScan) {
  UUID u = utils::NewV4();
  UUID v;
  ASSERT_TRUE(v.UnmarshalBinary(u.MarshalBinary()).ok());
  EXPECT_EQ(u, v);
  EXPECT_EQ(v.UnmarshalBinary("short").message(),
            "uuid: UUID must be exactly 16 bytes long, got 5 bytes");
  UUID w;
  ASSERT_TRUE(w.ScanBytes(u.MarshalBinary()).ok());
  EXPECT_EQ(w, u);
  UUID x;
  ASSERT_TRUE(x.Scan(u.String()).ok());
  EXPECT_EQ(x, u);
  const std::string text = u.String();
  // Scan takes the textual form as bytes as well as a string; ScanBytes above was given the 16 raw
  // bytes.
  std::vector<uint8_t> textBytes(text.begin(), text.end());
  UUID y;
  ASSERT_TRUE(y.Scan(textBytes).ok());
  EXPECT_EQ(y, u);
  EXPECT_EQ(x.Scan(int64_t(5)).message(), "uuid: cannot convert int64 to UUID");
  EXPECT_EQ(x.Scan(1.5).message(), "uuid: cannot convert float64 to UUID");
  EXPECT_EQ(u.Value(), u.String());
  UUID z = u;
  z.SetVersion(3);
  EXPECT_EQ(z.Version(), 3);
  // The variant sits in the top bits of byte 8: 0xe0 starts with 111 (future), 0xc0 with 110
  // (Microsoft) and 0x40 with 0 (NCS).
  z.Bytes()[8] = 0xe0;
  EXPECT_EQ(z.GetVariant(), UUID::VariantFuture);
  z.Bytes()[8] = 0xc0;
  EXPECT_EQ(z.GetVariant(), UUID::VariantMicrosoft);
  z.Bytes()[8] = 0x40;
  EXPECT_EQ(z.GetVariant(), UUID::VariantNCS);
  // Starts from the NCS value left by the line above, so SetVariant has to set the top bit as well
  // as clear the next one to reach 10.
  z.SetVariant();
  EXPECT_EQ(z.GetVariant(), UUID::VariantRFC4122);
}

}  // namespace
