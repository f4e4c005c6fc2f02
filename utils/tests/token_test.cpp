/*
 * Tables of edge cases for the access token comparison and for the helpers that recognise blank
 * text and parse 64-bit integers.
 */
#include "utils/token.h"

#include <gtest/gtest.h>

namespace {

TEST(AccessToken, OnlyTheExactConfiguredTokenPasses) {
  const std::string want = "s3cret-Token";
  // The entry with an embedded NUL is built with an explicit length of 12, as long as the
  // configured token, so it tests the last byte and not the length.
  struct Case { std::string sent; bool ok; } cases[] = {
      {"s3cret-Token", true},   {"s3cret-Token ", false}, {" s3cret-Token", false},
      {"s3cret-token", false},  {"s3cret-Toke", false},   {"s3cret-Token2", false},
      {"", false},              {"   ", false},           {std::string("s3cret-Toke\0", 12), false},
      {"x3cret-Token", false},  {"s3cret-Tokex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ValidAccessToken(c.sent, want), c.ok) << "[" << c.sent << "]";
  // A blank configured token lets nothing through, not even the same blank text.
  EXPECT_FALSE(utils::ValidAccessToken("", ""));
  EXPECT_FALSE(utils::ValidAccessToken("  ", "  "));
}

TEST(RequestValues, BlankAndInt64) {
  EXPECT_TRUE(utils::Blank(""));
  EXPECT_TRUE(utils::Blank(" \t\r\n\v\f"));
  EXPECT_FALSE(utils::Blank(" a "));
  struct Case { const char* text; bool ok; int64_t v; } cases[] = {
      {"12", true, 12}, {"+12", true, 12}, {"-3", true, -3}, {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN}, {"9223372036854775808", false, 0}, {"12a", false, 0},
      {" 12", false, 0}, {"12 ", false, 0}, {"", false, 0}, {"+", false, 0}, {"+-1", false, 0}, {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    // The marker 777 shows that a failed parse leaves the output untouched; an overflowing
    // 9223372036854775808 must not store a clamped value.
    int64_t v = 777;
    EXPECT_EQ(utils::ParseInt64(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.v : 777) << c.text;
  }
}

}  // namespace
