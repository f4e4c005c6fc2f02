/*
 * Checks that both parse functions refuse text holding a NUL byte, and that ParseJsonSigned reads
 * a bare -0 as the float -0.0, so its sign survives.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "utils/jsonparse.h"

namespace utils {
namespace {

using namespace std::string_literals;

TEST(ParseJson, NulByteRefusesTheWholeText) {
  // The s suffix keeps the bytes after \0. As a plain C string, "{}\0junk" would end at the NUL
  // and look like a valid {}.
  const std::string cases[] = {"{}\0junk"s, "{\"a\":1}\0"s, "\0"s, "[1,2]\0 "s, " \0{}"s};
  for (const auto& text : cases) {
    EXPECT_THROW(ParseJson(text), nlohmann::json::parse_error) << text.size();
    // With false as second argument, bad text gives a discarded value instead of a throw.
    EXPECT_TRUE(ParseJson(text, false).is_discarded()) << text.size();
    EXPECT_THROW(ParseJsonSigned(text), nlohmann::json::parse_error) << text.size();
  }
  EXPECT_EQ(ParseJson("{\"a\":1}"), nlohmann::json({{"a", 1}}));
  EXPECT_TRUE(ParseJson("{} x", false).is_discarded());
  EXPECT_THROW(ParseJson("{} x"), nlohmann::json::parse_error);
}

TEST(ParseJsonSigned, NegativeZeroIsAFloat) {
  struct Case {
    const char* text;
    const char* dump;      // as nlohmann writes the value read
    bool negativeZeroAt0;  // the first element is -0.0
  } cases[] = {
      {"[-0]", "[-0.0]", true},
      {"[-0 ]", "[-0.0]", true},
      {"[0,-0]", "[0,-0.0]", false},
      {"[0]", "[0]", false},
      {"[-10]", "[-10]", false},
      {"[\"-0\",0]", "[\"-0\",0]", false},  // the text "-0" in a string is no number
      {"[-0.5,-0e1]", "[-0.5,-0.0]", false},
  };
  for (const auto& c : cases) {
    nlohmann::json j = ParseJsonSigned(c.text);
    EXPECT_EQ(j.dump(), c.dump) << c.text;
    if (c.negativeZeroAt0) {
      // signbit is needed because -0.0 compares equal to 0.0.
      EXPECT_TRUE(j[0].is_number_float() && std::signbit(j[0].get<double>())) << c.text;
    }
  }
  EXPECT_EQ(ParseJsonSigned("-0").dump(), "-0.0");
  EXPECT_THROW(ParseJsonSigned("[-0"), nlohmann::json::parse_error);
  EXPECT_THROW(ParseJsonSigned("[-00]"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace utils
