/*
 * Checks how command lines are split, built and run, and how pass-log files come and go. The
 * runner tests start real shell processes and read back what the child saw. Log output is caught
 * through the process-wide kvlog sink and level, which have to be put back for the tests that
 * follow.
 */
#include "brellmox/ffmpeg/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brellmox/ffmpeg/tests/testutil.h"
#include "brellmox/kvlog/kvlog.h"

namespace {

using namespace ffmpeg;
using V = std::vector<std::string>;

// The rows fix the quoting rules: a quote inside a word joins on, so ab"c d" is one argument,
// while a closing quote ends an argument that began with one, so "a"b is two. The other kind of
// quote is plain text inside a quoted part.
TEST(BrellmoxCommandTest, Splitter) {
  struct Case {
    std::string text;
    V want;
    std::string err;
  } cases[] = {
      {"ffmpeg -i \"/a b/c d.mp4\"", {"ffmpeg", "-i", "/a b/c d.mp4"}, ""},
      {"ffmpeg ''", {"ffmpeg", ""}, ""},
      {"ffmpeg 'a\"b'", {"ffmpeg", "a\"b"}, ""},
      {"ffmpeg ab\"c d\"", {"ffmpeg", "abc d"}, ""},
      {"ffmpeg \"a\"b", {"ffmpeg", "a", "b"}, ""},
      {"\tffmpeg  \t -y   ", {"ffmpeg", "-y"}, ""},
      {"ffmpeg", {"ffmpeg"}, ""},
      {"ffmpeg \"caf\xc3\xa9 \xe6\x97\xa5.mp4\"", {"ffmpeg", "caf\xc3\xa9 \xe6\x97\xa5.mp4"}, ""},
      {"ffmpeg \"open", {}, "Unclosed quote in command line: ffmpeg \"open"},
      {"ffmpeg 'x\"", {}, "Unclosed quote in command line: ffmpeg 'x\""},
      {"   \t ", {}, "Empty command line"},
      {"", {}, "Empty command line"},
  };
  for (const auto& c : cases) {
    auto r = parseEditorCommand(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.err);
    }
  }
}

TEST(BrellmoxCommandTest, FormatKeepsEveryValueOneArgument) {
  // "%vk" shows that text may follow a value directly, giving "800k", and "%%" yields a single
  // percent sign.
  const char* fmt = "%v -i %v -vf scale=%v -b:v %vk %v -x 100%%";
  for (std::string path : {"/w/a b.mp4", "/w/it's.mp4", "/w/q\"uote.mp4", "/w/\xe6\x97\xa5 x.mp4"}) {
    FfmpegCmd cmd = FormatCommand(fmt, {Plain("ffmpeg"), Quoted(path), Plain("640:-2"), Plain("800"), Quoted("/w/P%d.ts")});
    V argv;
    // A path holding a double quote would be split wrongly from its text, so such a command
    // carries its argument list ready-made. The text is still filled in, with the inner quote
    // unescaped.
    if (cmd.direct) {
      argv = cmd.argv;
    } else {
      auto r = parseEditorCommand(cmd.text);
      ASSERT_TRUE(r.ok()) << r.message();
      argv = *r;
    }
    EXPECT_EQ(argv, (V{"ffmpeg", "-i", path, "-vf", "scale=640:-2", "-b:v", "800k", "/w/P%d.ts", "-x", "100%"})) << cmd.text;
    EXPECT_EQ(cmd.direct, path.find('"') != std::string::npos);
    EXPECT_EQ(cmd.text, "ffmpeg -i \"" + path + "\" -vf scale=640:-2 -b:v 800k \"/w/P%d.ts\" -x 100%");
  }
}

TEST(BrellmoxCommandTest, RunnerPassesArgumentsAndClosesDescriptors) {
  brellmoxtest::ScratchDir d;
  // A descriptor without close-on-exec must still not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which the child does have, so the leaked one must
  // lie above them.
  ASSERT_GT(leak, 2);
  std::string out = d / "out";
  // The last read fails at end of input; "exit 0" keeps that from becoming the shell's status.
  std::string script =
      "printf '%s|' \"$@\" > " + out + "; ls /proc/self/fd | sort -n | tr '\\n' ' ' >> " + out +
      "; read x && echo got-input >> " + out + "; exit 0";
  // The "sh" after the script is its $0, so "$@" starts at "a b".
  utils::Status st = RunProgram({"sh", "-c", script, "sh", "a b", "\"q\"", "caf\xc3\xa9"});
  ::close(leak);
  ASSERT_TRUE(st.ok()) << st.message();
  std::string got = brellmoxtest::ReadFile(out);
  // The first argument contains a blank, so the text is cut just after the last "|", where the
  // descriptor list starts.
  EXPECT_EQ(got.substr(0, got.find(' ') == std::string::npos ? got.size() : got.rfind('|') + 1),
            "a b|\"q\"|caf\xc3\xa9|");
  // ls sees 0, 1, 2 and its own directory descriptor only; stdin is at EOF.
  std::string fds = got.substr(got.rfind('|') + 1);
  EXPECT_EQ(fds, "0 1 2 3 ") << fds;
  EXPECT_EQ(got.find("got-input"), std::string::npos);
}

TEST(BrellmoxCommandTest, RunnerFailures) {
  std::vector<std::string> lines;
  kvlog::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(RunProgram({"sh", "-c", "exit 3"}).message(), "exit status 3");
  EXPECT_FALSE(RunProgram({"/nonexistent/prog"}).ok());
  // Drops whatever the direct runs logged, so the count below covers execFfmpegCmd alone.
  lines.clear();
  auto st = execFfmpegCmd(FfmpegCmd{"sh -c 'exit 1'", false, {}});
  EXPECT_EQ(st.message(), "exit status 1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"Error during the transcoding.\" error=\"exit status 1\""), std::string::npos);
  lines.clear();
  st = execFfmpegCmd(FfmpegCmd{"ffmpeg \"open", false, {}});
  EXPECT_EQ(st.message(), "Unclosed quote in command line: ffmpeg \"open");
  EXPECT_TRUE(lines.empty());  // a splitting error has no runner entry
  // The entry for a successful run has debug level, so the level is lowered for this one call.
  kvlog::SetLevel(kvlog::Level::Debug);
  st = execFfmpegCmd(FfmpegCmd{"true", false, {}});
  kvlog::SetLevel(kvlog::Level::Info);
  // The sink refers to the local `lines` and must be gone before the test returns.
  kvlog::SetSink(nullptr);
  EXPECT_TRUE(st.ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=debug msg=\"Transcoding file.\" cmd=true"), std::string::npos);
}

TEST(BrellmoxCommandTest, Logfile) {
  auto f = createLogfile();
  ASSERT_TRUE(f.ok()) << f.message();
  // Position 0 means that the path begins with this text, not merely that it contains it.
  EXPECT_EQ(f->find(TempDir() + "/ffmpeg_log"), 0u);
  EXPECT_TRUE(std::filesystem::exists(*f));
  { RemoveOnExit r(*f); }
  EXPECT_FALSE(std::filesystem::exists(*f));
}

}  // namespace
