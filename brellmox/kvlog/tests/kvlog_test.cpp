/*
 * Pins the text of log lines, the level threshold and the exit of a fatal entry. The format cases
 * call FormatLine with the fixed time "T", so whole lines can be compared; the threshold test goes
 * through the sink, where the time can just be matched by pattern. Sink and level belong to the
 * whole process, so that test puts both back before it asserts.
 */
#include "brellmox/kvlog/kvlog.h"

#include <regex>

#include <gtest/gtest.h>

namespace {

TEST(BrellmoxKvlogTest, GoldenLines) {
  struct Case {
    kvlog::Level level;
    std::string msg;
    kvlog::Fields fields;
    std::string want;
  };
  // Keys are written as they are ("measure#web.latency"), while values are quoted: valid UTF-8
  // stays readable inside the quotes, a lone 0xff byte becomes \xff.
  std::vector<Case> cases = {
      {kvlog::Level::Info, "Starting the server...", {{"port", 8080}, {"debug", false}},
       "time=T level=info msg=\"Starting the server...\" debug=false port=8080\n"},
      {kvlog::Level::Warning, "x", {},
       "time=T level=warning msg=x\n"},
      {kvlog::Level::Error, "Error during the transcoding.",
       {{"error", utils::Status::Error("exit status 1")}},
       "time=T level=error msg=\"Error during the transcoding.\" error=\"exit status 1\"\n"},
      // fields in key order, plain values unquoted, empty value bare
      {kvlog::Level::Debug, "a", {{"z", "v-1.2"}, {"a", ""}, {"m", -3}},
       "time=T level=debug msg=a a= m=-3 z=v-1.2\n"},
      {kvlog::Level::Info, "q", {{"p", "a\"b\\c\nd\te\x01"}},
       "time=T level=info msg=q p=\"a\\\"b\\\\c\\nd\\te\\x01\"\n"},
      {kvlog::Level::Info, "u", {{"p", "caf\xc3\xa9"}, {"r", "\xff"}},
       "time=T level=info msg=u p=\"caf\xc3\xa9\" r=\"\\xff\"\n"},
      {kvlog::Level::Info, "m", {{"measure#web.latency", 1234}},
       "time=T level=info msg=m measure#web.latency=1234\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kvlog::FormatLine("T", c.level, c.msg, c.fields), c.want) << c.msg;
}

TEST(BrellmoxKvlogTest, ThresholdAndTime) {
  std::vector<std::string> lines;
  kvlog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  kvlog::SetLevel(kvlog::Level::Info);
  kvlog::Debug("hidden");
  kvlog::Info("shown", {{"k", 1}});
  kvlog::SetLevel(kvlog::Level::Debug);
  kvlog::Debug("now shown");
  kvlog::SetLevel(kvlog::Level::Info);
  kvlog::SetSink(nullptr);
  // Two of three entries arrive, as "hidden" is below the threshold. ASSERT stops the test here,
  // because both elements are read below.
  ASSERT_EQ(lines.size(), 2u);
  std::regex re(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg=shown k=1\n$)re");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  EXPECT_NE(lines[1].find("level=debug msg=\"now shown\""), std::string::npos);
}

// The statement runs in a child process, so its exit does not end the test program.
TEST(BrellmoxKvlogDeathTest, FatalExitsOne) {
  EXPECT_EXIT(kvlog::Fatal("boom", {{"filename", "x.toml"}}), testing::ExitedWithCode(1),
              "level=fatal msg=boom filename=x.toml");
}

}  // namespace
