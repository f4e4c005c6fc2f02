// Runs the real zorv-server program in a temporary working folder and checks each stop of
// start-up, the order of the start-up lines and the configuration layers. Needs the test
// servers (scripts/test-servers.sh: ZORV_TEST_REDIS_*, ZORV_TEST_MYSQL_*).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "testsupport/testutil.h"
#include "config/tests/openssl_secret.h"
#include "drivers/testenv.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_cloud.h"
#include "testsupport/fake_meta_server.h"
#include "testsupport/fake_portal_process.h"
#include "utils/codec.h"
#include "utils/webpage.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWord = "quickbrownfoxjumpsx";  // the installation's master code word
const std::string kBinary = std::string(ZORV_BINARY_DIR) + "/zorv-server/zorv-server";
const std::string kSampleLogXml = std::string(ZORV_SOURCE_DIR) + "/zorv-server/log.xml";

// An unset and an empty variable both count as missing. ADD_FAILURE records the failure without
// leaving the function, so SetUp goes on and one run names each missing variable.
std::string Need(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set: start the test servers (scripts/test-servers.sh)";
    return "";
  }
  return v;
}

uint16_t FreePort() { return static_cast<uint16_t>(testsupport::FreeLoopbackPort()); }

// A file that can't be opened gives "". Start relies on this: it polls the output file before the
// child may have created it, and it reads the log file even after runs that stopped before
// logging.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of `text` that contain "Initializing: ", cut from that point on.
std::vector<std::string> InitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("Initializing: ");
    // Cutting off whatever the logger puts in front lets the tests compare complete lines for
    // equality.
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// A status of -1 covers two cases, a server killed after it was seen listening and a program that
// hit the time limit; `listening` tells them apart.
struct Outcome {
  int status = -1;        // exit status; -1 when it was still running (killed by the test)
  bool listening = false;  // "listening on" was seen
  std::string out, err;
};

using Env = std::map<std::string, std::string>;

// Each test gets its own folder, configuration and port. The usual path is Values, perhaps with an
// entry changed, then Toml, Write and Start, whose Outcome is then checked.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zorv-startup-test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The working folder one level down: device management keeps its packages in
    // "../management/packages/", which then lies inside the test's folder too.
    dir_ = root_ + "/server";
    fs::create_directories(dir_);
    // The program looks for log.xml in its working folder and stops with status 1 without it, so
    // the copy has to be there before any Start.
    fs::copy_file(kSampleLogXml, dir_ + "/log.xml");
    // The Redis setting is a single "host:port" string, while MySQL takes host and port as
    // separate keys.
    redisHost_ = Need("ZORV_TEST_REDIS_HOST") + ":" + Need("ZORV_TEST_REDIS_PORT");
    redisPass_ = Need("ZORV_TEST_REDIS_PASSWORD");
    mysqlHost_ = Need("ZORV_TEST_MYSQL_HOST");
    mysqlPort_ = Need("ZORV_TEST_MYSQL_PORT");
    mysqlUser_ = Need("ZORV_TEST_MYSQL_USER");
    mysqlPass_ = Need("ZORV_TEST_MYSQL_PASSWORD");
    mysqlDb_ = Need("ZORV_TEST_MYSQL_DB");
    port_ = FreePort();
  }
  // Removes the root, not just the working folder, so that what the server wrote to
  // "../management" goes too.
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. A name with a folder in it needs that folder to exist already.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }

  // A configuration that starts: secrets enciphered with openssl under kWord.
  std::map<std::string, std::string> Values() {
    // The keys are this fixture's own and partly differ from the TOML names: "redis_pass" becomes
    // Passwd under [redis_single]. A new map is built on each call, so a test can change or erase
    // an entry without affecting another configuration.
    return {
        {"master_code_crc", utils::Crc32Hex(kWord)},
        {"service_port", "127.0.0.1:" + std::to_string(port_)},
        {"sql_db_choice", "mysql"},
        {"access_token", config_test::OpensslEncipher(kWord, "token-1")},
        {"redis_host", redisHost_},
        {"redis_pass", config_test::OpensslEncipher(kWord, redisPass_)},
        {"mysql_pass", config_test::OpensslEncipher(kWord, mysqlPass_)},
    };
  }
  std::string Toml(std::map<std::string, std::string> v) {
    // Only this key is left out when it is absent from the map. For the others operator[] would
    // insert an empty string and the key would still be written, with "" as its value; taking `v`
    // by value keeps such insertions away from the caller.
    std::string crc = v.count("master_code_crc")
                          ? "master_code_crc = \"" + v["master_code_crc"] + "\"\n"
                          : "";
    // The top-level keys have to come before the first [table] header, because in TOML a key below
    // a header belongs to that table.
    return crc + "service_port = \"" + v["service_port"] + "\"\nsql_db_choice = \"" +
           v["sql_db_choice"] + "\"\naccess_token = \"" + v["access_token"] +
           "\"\n[redis_single]\nTag = \"main\"\nHost = \"" + v["redis_host"] +
           "\"\nPasswd = \"" + v["redis_pass"] + "\"\ndbnum = \"0\"\nMaxIdle = 3\n" +
           "[mysql_single]\nUname = \"" + mysqlUser_ + "\"\nPasswd = \"" + v["mysql_pass"] +
           "\"\nHost = \"" + mysqlHost_ + "\"\nPort = \"" + mysqlPort_ + "\"\nDbname = \"" +
           mysqlDb_ + "\"\nCharset = \"utf8mb4\"\n" +
           "[zorvCloud]\nxToken = \"x\"\nupload_server = \"http://127.0.0.1:1\"\n"
           "trans_server = \"http://127.0.0.1:1\"\nmeta_server = \"http://127.0.0.1:1\"\n"
           "block_server = \"http://127.0.0.1:1\"\nauth_server = \"http://127.0.0.1:1\"\n"
           "[oss]\nplatform = \"ambry\"\nhost = \"127.0.0.1\"\nport = 1174\n";
  }

  // Runs the program in the working folder. With `untilListening`, waits for the listening
  // line and then ends the server.
  // `whileListening` runs once the server listens, before it is ended.
  Outcome Start(const std::vector<std::string>& args, const Env& extraEnv = {},
            bool untilListening = false, bool masterCode = true,
            const std::function<void(pid_t)>& whileListening = {}) {
    // The child writes to files and not to pipes, so it can't block on a full pipe and the parent
    // can read the whole output again at each poll.
    std::string outPath = dir_ + "/.stdout", errPath = dir_ + "/.stderr";
    // The environment is built from nothing, so variables of the test run, such as SERVICECONFIGS_
    // overrides, don't reach the program.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    // A test that passes its own ZORV_MASTER_CODE must set masterCode to false, or the name would
    // stand in the list twice.
    if (masterCode) env.push_back(std::string("ZORV_MASTER_CODE=") + kWord);
    for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken only once `env` is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // All vectors and strings are ready before the fork, so the child needs only plain system
    // calls until execve replaces it.
    pid_t pid = ::fork();
    if (pid == 0) {
      // _exit leaves without running the parent's exit handlers or flushing its copied buffers. In
      // the result 120 means the folder could not be entered, and 127 that the program could not
      // be executed.
      if (::chdir(dir_.c_str()) != 0) ::_exit(120);
      // O_TRUNC drops the output of an earlier Start in the same test, which uses the same two
      // files.
      int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome r;
    // A steady clock, so that a change of the system time can't shorten or stretch the limit.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    int wstatus = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG makes this return 0 while the child runs. Looking for the exit first means that a
      // program that stops early ends the wait at once instead of using up the 15 seconds.
      pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) {
        exited = true;
        break;
      }
      if (untilListening && ReadFile(outPath).find("listening on") != std::string::npos) {
        r.listening = true;
        // Runs in the parent while the server is alive; the time limit is not checked during the
        // call. If the listening line is never seen the callback doesn't run, so tests keep a flag
        // to prove that it did.
        if (whileListening) whileListening(pid);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Reached both after the listening line and on a timeout. SIGKILL can't be caught or ignored,
    // and the blocking waitpid that follows reaps the child before its files are read.
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
    } else {
      // Death by a signal is reported in the shell's manner: signal 11 gives 128 + 11 = 139, which
      // can't be mistaken for the 0, 1 or 2 of a regular stop.
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    // Needed for a run that did not wait for the line, or that printed it and ended between two
    // polls.
    if (r.out.find("listening on") != std::string::npos) r.listening = true;
    // The master code word never reaches a log or the screen.
    EXPECT_EQ(r.out.find(kWord), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kWord), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir_ + "/logs/zorv-server.log").find(kWord), std::string::npos);
    return r;
  }

  // An HTTP GET on the loopback port; the status line, "" when nothing answers.
  static std::string StatusLine(uint16_t port, const std::string& path) {
    // HTTP/1.0 is used because it needs no Host header. If the reply has no line break, find gives
    // npos and substr keeps the whole text, so an empty reply stays "".
    std::string all = testsupport::RawExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
    return all.substr(0, all.find("\r\n"));
  }

  std::string root_, dir_;
  std::string redisHost_, redisPass_, mysqlHost_, mysqlPort_, mysqlUser_, mysqlPass_, mysqlDb_;
  uint16_t port_ = 0;
};

TEST_F(StartupTest, NoLoggingConfigurationExitsOne) {
  fs::remove(dir_ + "/log.xml");
  Write("service_test.toml", Toml(Values()));
  // The last two argument lists would end with status 2 if they were parsed. Status 1 for all
  // three shows that the logging configuration is loaded before the command line is looked at.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-bogus"}, {"-configfilepath="}}) {
    Outcome r = Start(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("log.xml"), std::string::npos) << r.err;
    // The first such line is logged only after logging has been configured, so none may appear
    // here.
    EXPECT_EQ(r.out.find("Initializing"), std::string::npos);
  }
  // Second way to fail: the file exists but its XML breaks off inside a tag.
  Write("log.xml", "<logging><writer type=\"console\"");
  Outcome r = Start({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("log.xml"), std::string::npos) << r.err;
}

TEST_F(StartupTest, CommandLineStops) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No configuration file is written for this test, since each case must stop before one is read.
  // In the second row a.toml is accepted as a value and the parser goes on to "-x=1", whose name
  // is cut at '=' and reported as "-x".
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--configfilepath=a.toml", "-x=1"}, "flag provided but not defined: -x"},
      {{"-configfilepath"}, "flag needs an argument: -configfilepath"},
      {{"-configfilepath="}, "configfilepath must be provided."},
      {{"--configfilepath="}, "configfilepath must be provided."},
      {{"-configfilepath", ""}, "configfilepath must be provided."},
  };
  for (const auto& c : cases) {
    Outcome r = Start(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // This line is logged right after the command line has been accepted, so its absence places
    // the stop in step 3.
    EXPECT_EQ(r.out.find("Initializing: loading configurations."), std::string::npos);
    // Only the parser's errors, whose texts start with "flag", are followed by the usage text; the
    // empty path gets its message alone.
    if (c.err.find("flag") == 0) {
      EXPECT_NE(r.err.find("Usage of zorv-server:"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Path for configuration file."), std::string::npos) << r.err;
    }
  }
}

TEST_F(StartupTest, ConfigurationStops) {
  auto v = Values();
  Write("good.toml", Toml(v));
  // Starts from fresh values each time, so a file differs from a working one in exactly the one
  // key named.
  auto with = [&](const std::string& key, const std::string& value) {
    auto m = Values();
    m[key] = value;
    return Toml(m);
  };
  std::string upperCrc = utils::Crc32Hex(kWord);
  for (char& ch : upperCrc) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Guards the test itself: a CRC made of digits only would look the same in upper case, and
  // upper.toml would then be a valid file.
  ASSERT_NE(upperCrc, utils::Crc32Hex(kWord));
  Write("crc.toml", with("master_code_crc", "00000000"));
  Write("upper.toml", with("master_code_crc", upperCrc));
  Write("token.toml", with("access_token", "%%not-base64%%"));
  Write("short.toml", with("access_token", "c2hvcnQ"));
  Write("empty.toml", with("access_token", ""));
  Write("redispass.toml", with("redis_pass", "@@"));
  // Passes loading and deciphering and is refused only in step 10, by the exact comparison with
  // "mysql".
  Write("choice.toml", with("sql_db_choice", "MySQL"));
  Write("good.conf", Toml(v));  // a TOML text, but not read under this name
  Write("bad.toml", "service_port = 5\n");

  struct Case {
    std::string path, err;
  };
  // All these stops share status 2, so the message is what tells them apart. good.conf fails on a
  // required value and not on its syntax, because nothing in it was taken over.
  const Case cases[] = {
      {"crc.toml", "Master code not correct!"},
      {"upper.toml", "Master code not correct!"},
      {"token.toml", "Decrypt secrets failed."},
      {"short.toml", "Decrypt secrets failed."},
      {"empty.toml", "Decrypt secrets failed."},
      {"redispass.toml", "Decrypt secrets failed."},
      {"choice.toml", "unsupported database choice"},
      {"good.conf", "RedisSingleInstance.Tag is required"},
      {"missing.toml", "missing.toml"},
      {"bad.toml", "service_port must be a string"},
  };
  for (const auto& c : cases) {
    // The paths are relative and resolve against the test's folder, which the child enters before
    // it runs the program.
    Outcome r = Start({"-configfilepath", c.path});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.path << ": " << r.err;
    EXPECT_FALSE(r.listening);
    // The path is logged before the file is opened, so even the missing file is named on standard
    // output.
    EXPECT_NE(r.out.find("Using config file: " + c.path), std::string::npos) << r.out;
  }
}

TEST_F(StartupTest, MasterCodeSetting) {
  Write("service_test.toml", Toml(Values()));
  // Neither the word nor a key file is given, and the error must name the variable to set.
  Outcome r = Start({}, {}, false, /*masterCode=*/false);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ZORV_MASTER_CODE"), std::string::npos) << r.err;

  // A key file holding the word (with a line end) serves as well.
  std::string key = Write("master.key", std::string(kWord) + "\n");
  // The word can come only from the file here. Listening proves that the line end is not taken as
  // part of it: with one more character the CRC would not match.
  r = Start({}, {{"ZORV_MASTER_CODE_FILE", key}}, true, false);
  EXPECT_TRUE(r.listening) << r.out << r.err;

  // Another word: its CRC differs from the file's.
  r = Start({}, {{"ZORV_MASTER_CODE", "abcdefghijklmnopqrs"}}, false, false);
  // The other word has 19 letters like the right one, so its length can't be the reason for the
  // refusal.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Master code not correct!"), std::string::npos) << r.err;
}

TEST_F(StartupTest, StartsInOrderAndListens) {
  auto v = Values();
  v.erase("master_code_crc");  // absent: the CRC of the given word is the default
  Write("service_test.toml", Toml(v));  // read without options
  std::string sigIgn;
  // The signal mask has to be read inside the callback, because the /proc entry is gone once Start
  // has killed and reaped the server.
  Outcome r = Start({}, {}, true, true, [&](pid_t pid) {
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigIgn:\t");
    // The label with its tab is 8 characters long, and 16 hexadecimal digits of the mask follow
    // it.
    if (at != std::string::npos) sigIgn = status.substr(at + 8, 16);
  });
  // A peer closing its socket never ends the server: SIGPIPE is ignored.
  ASSERT_EQ(sigIgn.size(), 16u);
  // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so bit 12 is tested, which is
  // 0x1000.
  EXPECT_NE(std::stoull(sigIgn, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << sigIgn;
  ASSERT_TRUE(r.listening) << r.out << r.err;
  // The whole list is compared, so an extra line fails as well: the warnings about a missing
  // driver or a failed Redis check would both show up here.
  const std::vector<std::string> want = {
      "Initializing: logging enabled.",
      "Initializing: loading configurations.",
      "Initializing: running with " + std::to_string(std::thread::hardware_concurrency()) +
          " CPUs.",
      "Initializing: setting seed for random number generator.",
      "Initializing: connecting to redis instances...",
      "Initializing: all redis instances connected.",
      "Initializing: connecting to mysql instance...",
      "Initializing: mysql instance connected.",
  };
  EXPECT_EQ(InitLines(r.out), want) << r.out;
  EXPECT_NE(r.out.find("Using config file: ./service_test.toml"), std::string::npos);
  EXPECT_NE(r.out.find("listening on 127.0.0.1:" + std::to_string(port_) + " (development)\n"),
            std::string::npos)
      << r.out;
  // The Redis password deciphered from openssl's output opened the real server.
  EXPECT_EQ(r.out.find("connect to redis failed"), std::string::npos) << r.out;
  // The shipped logging configuration also wrote the log file.
  EXPECT_NE(ReadFile(dir_ + "/logs/zorv-server.log").find("Initializing: logging enabled."),
            std::string::npos);
}

TEST_F(StartupTest, RedisDownDoesNotStopStartUp) {
  auto v = Values();
  // Nothing listens on a port that has just been found free, so the connection is refused at once.
  v["redis_host"] = "127.0.0.1:" + std::to_string(FreePort());
  Write("c.toml", Toml(v));
  Outcome r = Start({"-configfilepath=c.toml"}, {}, true);
  ASSERT_TRUE(r.listening) << r.out << r.err;
  size_t err = r.out.find("Initializing: connect to redis failed, message: ");
  size_t all = r.out.find("Initializing: all redis instances connected.");
  ASSERT_NE(err, std::string::npos) << r.out;
  // The closing Redis line is logged even when the check failed; the error has to stand before it.
  EXPECT_LT(err, all);
  EXPECT_NE(r.out.substr(0, r.out.find('\n', err)).rfind("[error]"), std::string::npos);
}

TEST_F(StartupTest, EnvironmentOverridesFile) {
  auto v = Values();
  // The file's port and Redis address are both unusable for this test, so a server that listens as
  // expected and reaches Redis must have taken both from the environment.
  v["service_port"] = "127.0.0.1:1";
  v["redis_host"] = "127.0.0.1:1";
  Write("c.toml", Toml(v));
  uint16_t port = FreePort();
  Outcome r = Start({"--configfilepath", "c.toml"},
                {{"SERVICECONFIGS_SERVICEPORT", ":" + std::to_string(port)},
                 {"SERVICECONFIGS_REDISSINGLEINSTANCE_HOST", redisHost_}},
                true);
  ASSERT_TRUE(r.listening) << r.out << r.err;
  EXPECT_NE(r.out.find("listening on :" + std::to_string(port) + " (development)"),
            std::string::npos)
      << r.out;
  // Shows that an override reaches a field inside a nested section, not only a top-level one.
  EXPECT_EQ(r.out.find("connect to redis failed"), std::string::npos) << r.out;
}

TEST_F(StartupTest, AnswersOnItsPort) {
  Write("c.toml", Toml(Values()));
  // Write doesn't create folders. The static middleware is given the relative path "public", which
  // for the child lies in this working folder.
  fs::create_directories(dir_ + "/public");
  Write("public/x.txt", "static file");
  bool asked = false;
  Outcome r = Start({"-configfilepath=c.toml"}, {}, true, true, [&](pid_t) {
    asked = true;
    EXPECT_EQ(StatusLine(port_, "/x.txt"), "HTTP/1.0 200 OK");
    // A path that is neither a static file nor a route must still get an answer, not a closed
    // connection.
    EXPECT_EQ(StatusLine(port_, "/no/such/route"), "HTTP/1.0 404 Not Found");
  });
  EXPECT_TRUE(r.listening) << r.out << r.err;
  EXPECT_TRUE(asked);
  // The request log on standard output.
  EXPECT_NE(r.out.find("GET /x.txt"), std::string::npos) << r.out;
}

TEST_F(StartupTest, JsonConfiguration) {
  auto v = Values();
  // The keys here are the names of the configuration's fields, such as ServicePort where TOML has
  // service_port. The raw string is interrupted wherever a value of this run is put in.
  std::string json = R"({
  "MasterCodeCRC": ")" + v["master_code_crc"] + R"(",
  "ServicePort": ")" + v["service_port"] + R"(",
  "AccessToken": ")" + v["access_token"] + R"(",
  "RedisSingleInstance": {"Tag": "t", "Host": ")" + redisHost_ + R"(", "Passwd": ")" +
                     v["redis_pass"] + R"(", "DbNum": "0", "MaxIdle": 2},
  "MySQLInstance": {"Uname": ")" + mysqlUser_ + R"(", "Passwd": ")" + v["mysql_pass"] +
                     R"(", "Host": ")" + mysqlHost_ + R"(", "Port": ")" + mysqlPort_ +
                     R"(", "Dbname": ")" + mysqlDb_ + R"("},
  "ZorvCloud": {"XToken": "x", "UploadServer": "u", "TransServer": "t", "MetaServer": "m",
                "BlockServer": "b", "AuthServer": "a"},
  "oss": {"platform": "ambry", "host": "127.0.0.1", "port": 1174}
})";
  Write("c.json", json);
  Outcome r = Start({"-configfilepath=c.json"}, {}, true);
  ASSERT_TRUE(r.listening) << r.out << r.err;
  EXPECT_EQ(r.out.find("connect to redis failed"), std::string::npos) << r.out;

  // Wrong type in JSON: a load failure.
  Write("w.json", R"({"OSS": {"Port": "1174"}})");
  r = Start({"-configfilepath=w.json"});
  EXPECT_EQ(r.status, 2);
  // Nearly everything required is absent from w.json too, yet the wrong type is what gets
  // reported, so types are checked before required values.
  EXPECT_NE(r.err.find("OSS.Port must be an integer"), std::string::npos) << r.err;
}

TEST_F(StartupTest, PortInUseExitsOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, which lets the system choose a free one at bind; getsockname then writes the
  // chosen port back into the same structure.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto v = Values();
  v["service_port"] = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Write("c.toml", Toml(v));
  Outcome r = Start({"-configfilepath=c.toml"});
  ::close(fd);
  // Status 1 and not 2: the configuration is fine and the failure comes from ListenAndServe
  // returning, after which Main exits with an empty message.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(r.listening);
  // The listener's error goes to standard output, after the start-up lines.
  size_t last = r.out.find("Initializing: mysql instance connected.");
  ASSERT_NE(last, std::string::npos) << r.out;
  // Something must follow that line. Were it the last one, its line break would be at size - 1 and
  // this would compare size with itself and fail.
  EXPECT_GT(r.out.size(), r.out.find('\n', last) + 1) << r.out;
}

// The device fleet on the real program: a fake portal on a loopback address reached through
// the test-only port map, pinned at pairing, re-keyed on the same address and port.
TEST_F(StartupTest, DeviceFleetEndToEnd) {
  // The third number lies between 1 and 250: process 1234 gives 1 + 234 = 235, so 127.77.235.9.
  // Test runs going on at the same time thus seldom share an address, which is also the key for
  // their database rows.
  const std::string ip = "127.77." + std::to_string(1 + ::getpid() % 250) + ".9";
  const uint16_t portalPort = FreePort();
  testsupport::FakePortalProcess portal(std::string(ZORV_BINARY_DIR) + "/tools/fake-portal/fake-portal", ip,
                                        portalPort, "777");
  ASSERT_EQ(portal.Portals().size(), 1u);
  EXPECT_EQ(portal.Portals()[0].ip, ip);
  EXPECT_EQ(portal.Portals()[0].port, portalPort);
  // Kept from before the re-keying, to be compared with the pin the server stores when pairing.
  const std::string firstPin = portal.Portals()[0].pin;
  ASSERT_EQ(firstPin.rfind("sha256//", 0), 0u);

  testsupport::FakeAmbry ambry;
  ASSERT_TRUE(ambry.Start().ok());
  testsupport::FakeMetaServer cloud;
  ASSERT_TRUE(cloud.Start().ok());
  const std::string ok = testsupport::Envelope(10200, "ok");
  // Gives the fake cloud a success answer for the calls it may get, so that a failure further down
  // comes from the step under test.
  for (const char* path : {"/journal/commit", "/portal/application/commit", "/portal/application/delete", "/file/delete"})
    cloud.Cloud().Script("POST", path, {200, ok});
  auto db = drivers::OpenTestSqlDb();
  ASSERT_TRUE(db.ok()) << db.message();
  auto& sql = **db;
  // Clears rows that a broken-off run with the same address may have left, before the server
  // starts and reads them.
  sql.Exec("delete from biz_device where ip = ?", ip);
  sql.Exec("delete from biz_device_pin where ip = ?", ip);
  const std::string appName = "E2eApp" + std::to_string(::getpid());

  Write("c.toml", Toml(Values()));
  bool ran = false;
  // The environment replaces the unusable addresses in the TOML text with those of the fakes, and
  // the port map leads the portal's address to its real port.
  Outcome r = Start({"-configfilepath=c.toml"},
                    {{"ZORV_TEST_PORTAL_PORTS", ip + "=" + std::to_string(portalPort)},
                     {"SERVICECONFIGS_OSS_PORT", std::to_string(ambry.Port())},
                     {"SERVICECONFIGS_ZORVCLOUD_METASERVER", cloud.Url()},
                     {"SERVICECONFIGS_ZORVCLOUD_BLOCKSERVER", cloud.Url()}},
                    true, true, [&](pid_t) {
    // An ASSERT in this callback leaves only the callback. Start still ends the server, and the
    // row clean-up at the end of the test still runs.
    ran = true;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/mg";
    auto call = [&](const std::string& method, const std::string& path, const std::string& form) {
      utils::WebPage wp;
      wp.Url = base + path;
      wp.Method = method;
      if (method == "POST") {
        wp.BodyType = "application/x-www-form-urlencoded";
        wp.Body = std::make_shared<utils::StringReader>(form);
      }
      EXPECT_TRUE(wp.DoRequest().ok()) << path;
      // An exception that got out of here would skip the kill in Start and leave the server
      // running, so an unreadable body becomes a recorded failure and a null value instead.
      try {
        return nlohmann::json::parse(wp.RespBody);
      } catch (...) {
        ADD_FAILURE() << path << ": " << wp.RespBody;
        return nlohmann::json();
      }
    };
    auto statusOfMine = [&] {
      auto listed = call("GET", "/device/list", "");
      if (!listed["data"].is_object()) ADD_FAILURE() << listed.dump();
      // The database may hold other devices, so only the one with this test's address counts.
      for (const auto& d : listed["data"]["devices"])
        if (d["ip"] == ip) return d["status"].get<std::string>();
      return std::string("(not listed)");
    };
    // The body is form-encoded, so "%24" arrives at the server as a dollar sign.
    const std::string pairForm = "ip=" + ip + "&pin=777&username=fleet&password=Fl33t%24pw";
    ASSERT_EQ(call("POST", "/device/pair", pairForm)["code"], 10200);
    auto stored = sql.SelectStr("select password from biz_device where ip = ?", ip);
    ASSERT_TRUE(stored.ok());
    // The password must be stored in its marked form and not as it was typed.
    EXPECT_EQ(stored->rfind("enc1:", 0), 0u) << *stored;
    EXPECT_EQ(sql.SelectStr("select pin from biz_device_pin where ip = ?", ip).value(), firstPin);
    EXPECT_EQ(statusOfMine(), "Online");
    auto id = sql.SelectInt("select id from biz_device where ip = ?", ip);
    ASSERT_TRUE(id.ok());

    // Re-keyed on the same address and port: no request reaches it any more.
    ASSERT_EQ(portal.Cmd("rekey").rfind("pin sha256//", 0), 0u);
    portal.Cmd("clear");
    EXPECT_EQ(statusOfMine(), "Not Online");
    // The portal still listens on the same address and port, but its key no longer matches the
    // stored pin. The count of 0 below shows that the refusal comes before a request is sent.
    EXPECT_EQ(call("POST", "/device/restart", "id=" + std::to_string(*id))["code"], 10500);
    EXPECT_EQ(portal.Cmd("count"), "count 0");

    // Deleting the device drops its pin; pairing again pins the new key.
    ASSERT_EQ(call("POST", "/device/delete", "id=" + std::to_string(*id))["code"], 10200);
    ASSERT_EQ(call("POST", "/device/pair", pairForm)["code"], 10200);
    EXPECT_EQ(statusOfMine(), "Online");
    // Read again because the first row was deleted and pairing inserted a new one; the forms below
    // need the new id.
    id = sql.SelectInt("select id from biz_device where ip = ?", ip);
    ASSERT_TRUE(id.ok());

    // An update whose new package lacks a block leaves the old app installed.
    const std::string src = dir_ + "/" + appName + "_2.0.0.0_x86.appxbundle";
    {
      // 9 MiB, large enough for the stored file to have a block with index 2, which the test looks
      // up below.
      std::string content(9u << 20, '\0');
      // Seeds a xorshift generator. The process number makes the content differ between runs, so
      // its blocks don't coincide with those already recorded in the database. The seed must not
      // be 0, from which the generator would never get away.
      uint64_t x = 88172645463325252ull ^ uint64_t(::getpid());
      for (size_t i = 0; i < content.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        content[i] = char(x);
      }
      std::ofstream(src, std::ios::binary) << content;
    }
    utils::WebPage up;
    up.Url = base + "/application/upload";
    up.Method = "POST";
    ASSERT_TRUE(up.PostMultiform({{"package", src}}, {}).ok());
    ASSERT_NE(up.RespBody.find("10200"), std::string::npos) << up.RespBody;
    // The upload is recorded under a .zip name without the architecture, not under the name of the
    // file that was sent.
    auto fileHash = sql.SelectStr("select fileHash from biz_file_journal where fileName = ?",
                                  appName + "_2.0.0.0.zip");
    ASSERT_TRUE(fileHash.ok() && !fileHash->empty());
    auto second = sql.SelectStr("select blockHash from oss_file_blocks where fileHash = ? and blockIndex = 2", *fileHash);
    ASSERT_TRUE(second.ok() && !second->empty());
    // Points the block at an object the storage doesn't have, so the package is still listed but
    // can't be fetched completely.
    sql.Exec("update oss_block_meta set ossId = ? where blockHash = ?", std::string("gone"), *second);
    portal.Cmd("add-package " + appName + "_1.0.0.0_x86.appxbundle");
    const std::string oldFull = portal.Cmd("packages");
    // Empties the portal's record, so that the counts below cover the update alone.
    portal.Cmd("clear");
    EXPECT_EQ(call("POST", "/application/update",
                   "id=" + std::to_string(*id) + "&PackageFullName=" + oldFull + "&appName=" + appName)["code"],
              10500);
    // The old app may be removed only once the new package is complete. A DELETE here would mean
    // that the device was left with neither version.
    EXPECT_EQ(portal.Cmd("count DELETE /api/app/packagemanager/package"), "count 0");
    EXPECT_EQ(portal.Cmd("packages"), oldFull);

    // An address with a line break never reaches the device's config.ini.
    portal.Cmd("clear");
    // "%0D%0A" decodes to a line break and the rest would become a setting of its own in the file.
    // The answer is 10400, a refused input, unlike the 10500 of a step that failed, and the device
    // isn't contacted.
    EXPECT_EQ(call("POST", "/application/configure",
                   "device_id=" + std::to_string(*id) + "&packagefullname=" + oldFull +
                       "&ip=10.0.0.1%0D%0ADebug_Backdoor+%3D+1")["code"],
              10400);
    EXPECT_EQ(portal.Cmd("count"), "count 0");
  });
  EXPECT_TRUE(ran) << r.out << r.err;
  // The password never reaches the logs.
  EXPECT_EQ(r.out.find("Fl33t"), std::string::npos);
  // Searches only for the part before the encoded character, which reads the same in the raw form
  // body and in the decoded password.
  EXPECT_EQ(ReadFile(dir_ + "/logs/zorv-server.log").find("Fl33t"), std::string::npos);
  sql.Exec("delete from biz_device where ip = ?", ip);
  sql.Exec("delete from biz_device_pin where ip = ?", ip);
  sql.Exec("delete from biz_device_app where appName = ?", appName);
  // A prefix match, because the recorded names carry a version and a suffix after the app's name.
  sql.Exec("delete from biz_file_journal where fileName like ?", appName + "%");
}

}  // namespace
