/*
 * Checks startup from two sides. The first tests call the budget, working directory and HLS
 * directory functions directly and compare results and error texts. The later ones write a config
 * into a scratch directory, launch the program and judge it by exit status, captured output, files
 * on disk and HTTP replies. Expected log texts are matched literally, so rewording a startup
 * message means changing these tests too.
 */
#include "brellmox/startup.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "brellmox/ffmpeg/tests/testutil.h"
#include "brellmox/tests/client.h"
#include "brellmox/tests/proc.h"

namespace {

using namespace brellmoxtest;
using V = std::vector<std::string>;

TEST(BrellmoxStartupTest, CpuBudget) {
  struct Case {
    int64_t n, reserved, tasks;
    std::string err;
    // Whole CPUs for each task and the remainder. With n 8, reserved 2 and 4 tasks, 6 CPUs are
    // left, giving 1 per task and 2 idle.
    int64_t perTask, idle;
  } cases[] = {
      {8, 2, 4, "", 1, 2},
      {4, 0, 3, "", 1, 1},
      {4, 0, 2, "", 2, 0},
      {4, 0, 5, "Only 4 availaible CPU(s), not enough CPUs to run 5 tasks.", 0, 0},
      {4, 0, -1, "Only 4 availaible CPU(s), not enough CPUs to run -1 tasks.", 0, 0},
      {4, 4, 1, "no extra CPUs to run the service", 0, 0},
      {4, 5, 1, "no extra CPUs to run the service", 0, 0},
      {4, 0, 0, "max_ffmpeg_tasks is 0", 0, 0},
  };
  for (const auto& c : cases) {
    auto b = brellmox::ComputeCpuBudget(c.n, c.reserved, c.tasks);
    if (c.err.empty()) {
      // A fatal assertion, because the lines below dereference the result, which holds a value
      // only on success.
      ASSERT_TRUE(b.ok()) << b.message();
      EXPECT_EQ(b->threadPerTask, c.perTask);
      EXPECT_EQ(b->idle, c.idle);
    } else {
      ASSERT_FALSE(b.ok());
      // Only the start of the message is compared, so text after the expected part does not
      // matter.
      EXPECT_EQ(b.message().substr(0, c.err.size()), c.err);
    }
  }
}

TEST(BrellmoxStartupTest, WorkDirChecks) {
  ScratchDir d;
  EXPECT_TRUE(brellmox::CheckWorkDir(d.path()).ok());
  EXPECT_TRUE(ListNames(d.path()).empty());  // the probe file is gone
  // rfind with position 0 can match only at the very start, so a result of 0 means the message has
  // this prefix.
  EXPECT_EQ(brellmox::CheckWorkDir(d / "missing").message().rfind("bad working directory: " + d / "missing" + ", error: ", 0), 0u);
  WriteFile(d / "file", "");
  EXPECT_EQ(brellmox::CheckWorkDir(d / "file").message().rfind("bad working directory: ", 0), 0u);
  // Root ignores permission bits, so the read-only case would not fail for it and is left out.
  if (::geteuid() != 0) {
    std::filesystem::create_directory(d / "ro");
    ::chmod((d / "ro").c_str(), 0555);
    EXPECT_EQ(brellmox::CheckWorkDir(d / "ro").message(), "can not write to working directory: " + d / "ro");
  }
}

TEST(BrellmoxStartupTest, HlsSubDirs) {
  ScratchDir d;
  ASSERT_TRUE(brellmox::CreateHLSSubDirs(d.path()).ok());
  V names = ListNames(d.path());
  ASSERT_EQ(names.size(), 1000u);
  // Checking the ends relies on ListNames returning sorted names. s1000 to s1999 makes 1000
  // entries.
  EXPECT_EQ(names.front(), "s1000");
  EXPECT_EQ(names.back(), "s1999");
  WriteFile(d / "s1234/keep.ts", "x");
  ASSERT_TRUE(brellmox::CreateHLSSubDirs(d.path()).ok());
  EXPECT_EQ(ReadFile(d / "s1234/keep.ts"), "x");
  EXPECT_EQ(ListNames(d.path()).size(), 1000u);

  ScratchDir e;
  // A plain file takes the place of one directory, so creation stops there. The 500 directories
  // before it plus the file itself give the 501 entries counted below.
  WriteFile(e / "s1500", "plain");
  EXPECT_EQ(brellmox::CreateHLSSubDirs(e.path()).message(), "dir '" + e / "s1500" + "' not exist");
  EXPECT_EQ(ListNames(e.path()).size(), 501u);  // s1000..s1499 stay
  // The location itself is never created.
  EXPECT_FALSE(brellmox::CreateHLSSubDirs(e / "missing").ok());
  EXPECT_FALSE(std::filesystem::exists(e / "missing"));
}

// ---- the real program ----

TEST(BrellmoxProgramTest, MissingConfigEndsAtFatal) {
  ScratchDir d;
  Proc p;
  Launch(p, {"-configfilepath", d / "nope.toml"}, d.path());
  EXPECT_EQ(p.Wait(), 1);
  std::string err = ReadFile(p.err);
  EXPECT_NE(err.find("level=fatal msg=\"Failed to decode config file\""), std::string::npos) << err;
  EXPECT_NE(err.find("filename=\"" + d / "nope.toml" + "\""), std::string::npos) << err;
}

TEST(BrellmoxProgramTest, StartupStops) {
  ScratchDir d;
  std::filesystem::create_directory(d / "w");
  std::filesystem::create_directory(d / "h");
  WriteFile(d / "h/s1500", "");
  // Each config stops startup for a different reason: missing working directory, blocked HLS
  // directory, more reserved threads than CPUs, and a port of the wrong type.
  struct Case {
    std::string config, want;
  } cases[] = {
      {Config(0, d / "nowork", false, "", false), "bad working directory: " + d / "nowork"},
      {Config(0, d / "w", true, d / "h", false), "dir '" + d / "h/s1500" + "' not exist"},
      {"[server]\nwork_dir = \"" + d / "w" + "\"\n[ffmpegparas]\nreserved_threads = 100000\nmax_ffmpeg_tasks = 1\n",
       "no extra CPUs to run the service"},
      {"[server]\nport = \"x\"\n", "Failed to decode config file"},
  };
  for (const auto& c : cases) {
    WriteFile(d / "t.toml", c.config);
    Proc p;
    Launch(p, {"-configfilepath", d / "t.toml"}, d.path());
    EXPECT_NE(p.Wait(), 0) << c.want;
    std::string err = ReadFile(p.err);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_NE(err.find("level=fatal"), std::string::npos) << err;
  }
}

TEST(BrellmoxProgramTest, ServesHlsRoutesAndPing) {
  ScratchDir d;
  std::filesystem::create_directory(d / "w");
  std::filesystem::create_directory(d / "h");
  int port = FreePort();
  WriteFile(d / "t.toml", Config(port, d / "w", true, d / "h", false));
  for (int round = 0; round < 2; ++round) {  // a second start changes nothing on disk
    // create_directories accepts a directory that already exists, which it does in the second
    // round.
    std::filesystem::create_directories(d / "h/s1001");
    WriteFile(d / "h/s1001/keep.ts", "k");
    // The log directory lies beside w and h, not inside them, because the listings below count
    // every entry there.
    std::string logs = d / ("logs" + std::to_string(round));
    std::filesystem::create_directory(logs);
    // Both rounds use the same port, so the first server has to be gone once p leaves scope.
    Proc p;
    Launch(p, {"--configfilepath=" + d / "t.toml"}, logs);
    // This is the last route in the expected list, so once it shows up the earlier lines can be
    // read too.
    ASSERT_TRUE(WaitFor(p.err, "msg=\"GET /ping\"")) << ReadFile(p.err);
    EXPECT_EQ(ListNames(d / "h").size(), 1000u);
    EXPECT_EQ(ReadFile(d / "h/s1001/keep.ts"), "k");
    EXPECT_TRUE(ListNames(d / "w").empty());

    std::string err = ReadFile(p.err);
    V want = {"msg=\"Starting the server...\" debug=false port=" + std::to_string(port),
              "msg=\"POST /hls_push\"", "msg=\"POST /hls_check_push\"",
              "msg=\"POST /hls_trans_push\"", "msg=\"POST /hls_remove\"", "msg=\"GET /ping\""};
    // Each search begins where the previous match was found, so the lines must appear in this
    // order and not merely be present.
    size_t at = 0;
    for (const auto& w : want) {
      size_t f = err.find(w, at);
      ASSERT_NE(f, std::string::npos) << w << "\n" << err;
      at = f;
    }
    EXPECT_EQ(err.find("/transcode"), std::string::npos);

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    Reply ping;
    // The route is logged before the server is sure to accept connections, so ping is retried up
    // to 100 times with 20 ms pauses, about 2 seconds of waiting.
    for (int i = 0; i < 100 && ping.status != 200; ++i) {
      ping = Request("GET", base + "/ping");
      if (ping.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    EXPECT_EQ(ping.headers["content-type"], "text/plain; charset=utf-8");
    // A known path with the wrong method gets 404, not 405.
    EXPECT_EQ(Post(base + "/ping").status, 404);
    EXPECT_EQ(Post(base + "/transcode").status, 404);
    Reply r = Request("GET", base + "/ping", "", {}, {"X-Request-Id: abc-123"});
    EXPECT_TRUE(WaitFor(p.err, "request_id=abc-123"));
    EXPECT_TRUE(WaitFor(p.err, "msg=\"completed handling request\" measure#web.latency="));
  }
}

TEST(BrellmoxProgramTest, ListenFailureEndsWithStatusOne) {
  ScratchDir d;
  std::filesystem::create_directory(d / "w");
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Despite its name the value is 0. It turns IPV6_V6ONLY off, so the wildcard bind below claims
  // the port for IPv4 as well.
  int one = 0;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  // The zeroed port lets the kernel pick a free one. getsockname then writes it back into a, in
  // network byte order, hence the ntohs below. The socket stays open until the program has exited,
  // which keeps the port taken.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(s, 1);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  WriteFile(d / "t.toml", Config(ntohs(a.sin6_port), d / "w", false, "", true));
  Proc p;
  Launch(p, {"-configfilepath", d / "t.toml"}, d.path());
  EXPECT_EQ(p.Wait(), 1);
  ::close(s);
  EXPECT_FALSE(ReadFile(p.out).empty());
}

}  // namespace
