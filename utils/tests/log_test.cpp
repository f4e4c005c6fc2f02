/*
 * Checks the logging set-up end to end: XML configurations are written into a temporary folder and
 * handed to ConfigureLogging, then lines are logged and the log files read back. The fixture makes
 * a folder for each test and removes it afterwards. The configured logger belongs to the whole
 * process, so a successful configuration stays in force for the code that runs after it. The last
 * test stands outside the fixture and forks children that log while they exit.
 */
#include "utils/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/zorv-log-test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller passes its path on.
    std::ofstream(p) << text;
    return p;
  }
  std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(LogTest, FaultyConfigurationsNameFileAndFault) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: the file does not exist
    const char* fault;
  };
  const Case cases[] = {
      {"absent.xml", nullptr, "file not found"},
      {"broken.xml", "<logging><writer type=\"console\"></logging>", "cannot parse"},
      {"root.xml", "<log/>", "root element must be <logging>"},
      {"nowriter.xml", "<logging level=\"info\"/>", "no <writer>"},
      {"type.xml", "<logging><writer type=\"syslog\"/></logging>", "unknown type \"syslog\""},
      {"level.xml", "<logging><writer type=\"console\" level=\"verbose\"/></logging>",
       "unknown level \"verbose\""},
      {"rootlevel.xml", "<logging level=\"loud\"><writer type=\"console\"/></logging>",
       "unknown level \"loud\""},
      {"target.xml", "<logging><writer type=\"console\" target=\"tty\"/></logging>",
       "stdout or stderr"},
      {"path.xml", "<logging><writer type=\"file\"/></logging>", "needs a path"},
      {"size.xml",
       "<logging><writer type=\"rotating-file\" path=\"x.log\" max-size=\"big\"/></logging>",
       "max-size"},
  };
  for (const auto& c : cases) {
    // For a null text only the path is composed and nothing is written, which gives the "file not
    // found" case a real but unused name.
    std::string p = c.text ? Write(c.name, c.text) : dir_ + "/" + c.name;
    utils::Status st = utils::ConfigureLogging(p);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.message().find(p), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(c.fault), std::string::npos) << st.message();
  }
}

TEST_F(LogTest, WritersTakeTheirLevelsAndPatterns) {
  std::string all = dir_ + "/logs/all.log";  // the folder is created
  std::string errs = dir_ + "/errors.log";
  std::string p = Write("log.xml", "<logging level=\"debug\" flush=\"debug\">"
                                   "<writer type=\"file\" path=\"" + all +
                                   "\" level=\"debug\" pattern=\"%l|%v\"/>"
                                   "<writer type=\"file\" path=\"" + errs +
                                   "\" level=\"error\" pattern=\"E %v\"/>"
                                   "</logging>");
  ASSERT_TRUE(utils::ConfigureLogging(p).ok());
  utils::LogDebug("d {}", 1);
  utils::LogInfo("i {}", 2);
  utils::LogWarn("w");
  utils::LogError("e");
  utils::LogCritical("c");
  utils::FlushLog();
  EXPECT_EQ(Read(all), "debug|d 1\ninfo|i 2\nwarning|w\nerror|e\ncritical|c\n");
  // The second writer's own level cuts the five lines above down to two, although the root level
  // lets debug through.
  EXPECT_EQ(Read(errs), "E e\nE c\n");
  // spdlog's default logger is the configured one (libraries logging through it share it).
  spdlog::error("via spdlog");
  utils::FlushLog();
  EXPECT_NE(Read(errs).find("E via spdlog"), std::string::npos);

  // A faulty file leaves the working logger in place.
  ASSERT_FALSE(utils::ConfigureLogging(dir_ + "/none.xml").ok());
  utils::LogError("still");
  utils::FlushLog();
  EXPECT_NE(Read(errs).find("E still"), std::string::npos);

  std::string off = Write("off.xml", "<logging level=\"off\"><writer type=\"file\" path=\"" +
                                         all + "\"/></logging>");
  ASSERT_TRUE(utils::ConfigureLogging(off).ok());
  utils::LogCritical("hidden");
  utils::FlushLog();
  EXPECT_EQ(Read(all).find("hidden"), std::string::npos);
}

}  // namespace

TEST(LogAtExit, ThreadsMayLogWhileTheProcessEnds) {
  // Worker threads (the socket pool's, the rooms') keep running while a process returns from
  // main; their lines must not touch a logger that the exit has destroyed.
  for (int run = 0; run < 20; ++run) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit skips the static destructors, and its status 3 differs from the 0 the parent
      // expects, so a failed redirect shows up there.
      if (!freopen("/dev/null", "w", stdout)) _exit(3);
      std::thread([] {
        for (;;) utils::LogInfo("still working {}", 1);
      }).detach();
      // Lets the thread get into its logging loop before the exit begins. The overlap depends on
      // timing, hence the repeated runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::exit(0);  // runs the static destructors while the thread logs
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is false when a signal killed the child, so a crash during exit fails here with
    // the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
