// Shared set-up of the lecture and ready tests: the real MariaDB (start_test_servers), a fake
// Ambry store as object store, the stateful fake cloud as meta and block server, scratch
// folders, tiny ffmpeg clips and a real transcoding service (the brellmox program) on a free
// loopback port.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "apps/ready/lecture/trans_client.h"
#include "apps/storage/storage.h"
#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/sqldb.h"
#include "drivers/testenv.h"
#include "filesystem/upload_mgr.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_cloud.h"
#include "testsupport/fake_meta_server.h"
#include "testsupport/testutil.h"
#include "utils/log.h"
#include "utils/webpage.h"

namespace lecturetest {

namespace fs = std::filesystem;

inline std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  return prefix + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000ull);
}

// True once `pred` holds, for at most `d`.
template <class P>
inline bool WaitFor(P pred, std::chrono::milliseconds d = std::chrono::seconds(10)) {
  return testsupport::Eventually(pred, d);
}

using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::WriteFile;

class ScratchDir : public testsupport::ScratchDir {
 public:
  ScratchDir() : testsupport::ScratchDir("zorv_lecture_") {}
};

// A 160x120 clip with a tone (testsrc + sine). Its colours and title are this clip's own, so
// that its transcoded results and screenshots hash differently from every other test's: the
// block and picture tables are shared by all tests, the object stores are not.
inline std::string MakeClip(const std::string& path, int seconds = 1) {
  static std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()));
  std::string hue = std::to_string(rng() % 36000 / 100.0);
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                    ":size=160x120:rate=10 -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                    " -vf hue=h=" + hue + " -metadata title=" + Unique("clip") +
                    " -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -shortest '" + path +
                    "' </dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

inline int HttpStatus(const std::string& method, const std::string& url) {
  utils::WebPage wp;
  wp.Url = url;
  wp.Method = method;
  wp.Timeout = std::chrono::milliseconds(2000);
  if (!wp.DoRequest().ok()) return 0;
  return wp.StatusCode;
}

// Hands `content` (a submission's JSON) to "/ready/go" at `base`; the reply's status.
inline int SubmitLecture(const std::string& base, const std::string& content) {
  utils::WebPage go;
  go.Url = base + "/ready/go";
  go.Method = "POST";
  go.BodyType = "application/x-www-form-urlencoded";
  go.Body = std::make_shared<utils::StringReader>("content=" + lecture::FormEncode({{"x", content}}).substr(2));
  if (!go.DoRequest().ok()) return 0;
  return go.StatusCode;
}

// The status of the submission named `name` once it ended ("SUCCEEDED" or "FAILED"), or the
// last one seen when `d` ran out.
inline std::string FinalStatus(const std::string& name, std::chrono::seconds d) {
  auto status = [&] {
    auto s = drivers::SQLDB->SelectStr("select status from lecture_submit_local where lectureName = ?", name);
    return s.ok() ? *s : std::string();
  };
  testsupport::Eventually([&] { return status() == "SUCCEEDED" || status() == "FAILED"; }, d);
  return status();
}

// The transcoding service as a child process with its own work and HLS folders.
class Brellmox {
 public:
  ~Brellmox() { Stop(); }
  // Starts the program; false (with the reason in `why`) when it does not answer "/ping".
  // The service listens on every address of its port, which a loopback port that is free on
  // 127.0.0.1 alone may not be (other connections on 127.0.0.x): then another port is tried.
  bool Start(std::string& why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (StartOnce(why)) return true;
      if (why.find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }
  bool StartOnce(std::string& why) {
    fs::create_directories(dir_ / "w");
    fs::create_directories(dir_ / "h");
    port_ = testsupport::FreeWildcardPort();
    WriteFile(dir_ / "b.toml",
              "[server]\nport = " + std::to_string(port_) + "\ndebug = false\nwork_dir = \"" + (dir_ / "w") +
                  "\"\n[ffmpeg.conversions.sd]\nscale = \"160:-2\"\nvideo_kilobit_rate = 200\naudio_kilobit_rate = 64\n"
                  "[ffmpegparas]\naudio_codec = \"aac\"\nreserved_threads = 0\nmax_ffmpeg_tasks = 2\n"
                  "screenshot_interval = 1\nuse_gpu = false\n[hlsconfig]\nhls_on = false\nhls_location = \"" +
                  (dir_ / "h") + "\"\n[transserverconfig]\ntrans_server_on = true\n");
    std::string bin = std::string(ZORV_BINARY_DIR) + "/brellmox/brellmox";
    std::string cfg = dir_ / "b.toml", out = dir_ / "stdout", err = dir_ / "stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
      if (::chdir(dir_.path().c_str()) != 0) _exit(126);
      execl(bin.c_str(), bin.c_str(), "-configfilepath", cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (HttpStatus("GET", Url() + "/ping") == 200) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "brellmox did not start: " + ReadFile(out) + ReadFile(err);
    return false;
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string WorkDir() const { return dir_ / "w"; }
  // What the program wrote so far (its log), for failure messages.
  std::string Output() const { return ReadFile(dir_ / "stdout") + ReadFile(dir_ / "stderr"); }

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Captures the levelled logger's lines ("level|message").
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    sink_->set_pattern("%l|%v");
    utils::Logger()->sinks().push_back(sink_);
    utils::Logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = utils::Logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> Lines() { return sink_->last_formatted(); }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The real database as drivers::SQLDB for the test's lifetime.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(db.value());
    drivers::SQLDB = db_.get();
  }
  void TearDown() override {}

  int64_t Rows(const std::string& sql, const std::string& arg) {
    auto n = drivers::SQLDB->SelectInt(sql, arg);
    EXPECT_TRUE(n.ok()) << n.message();
    return n.ok() ? *n : -1;
  }

  std::unique_ptr<drivers::SqlDb> db_;
};

// DbTest with the fake cloud as meta and block server and a fake Ambry as object store.
class CloudTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ambry_.Start().ok());
    store_ = std::make_unique<oss::Ambry>("127.0.0.1", ambry_.Port());
    oss::OSSClient = store_.get();
    ASSERT_TRUE(cloud_.Start().ok());
    config::CONFIGS.ZorvCloud.MetaServer = cloud_.Url();
    config::CONFIGS.ZorvCloud.BlockServer = cloud_.Url();
    config::CONFIGS.ZorvCloud.XToken = "lecture-test-token";
  }
  void TearDown() override {
    cloud_.Stop();
    ambry_.Stop();
  }

  testsupport::FakeAmbry ambry_;
  std::unique_ptr<oss::Ambry> store_;
  testsupport::FakeMetaServer cloud_;
};

// CloudTest with what a real upload attempt needs: the real transcoding service (video and
// screenshots of type "sd"), a recording folder and the working folder of fetched results,
// the storage manager, a running upload manager, and a cloud that accepts journal commits.
class ProcessingTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(bm_.Start(why)) << why;
    config::CONFIGS.ZorvCloud.TransServer = bm_.Url();
    config::CONFIGS.Brellmox = config::Brellmox{};
    config::CONFIGS.Brellmox.Video = true;
    config::CONFIGS.Brellmox.Screenshots = true;
    config::CONFIGS.Brellmox.ShotTime = 1;
    config::CONFIGS.Brellmox.Type = "sd";
    lecture::SetTransFileDir(work_.path());
    storage::InitStorageMgr();
    up_ = std::make_unique<filesystem::UploadMgr>();
    up_->SetRetryPeriod(std::chrono::milliseconds(50));
    up_->Start();
    filesystem::UPLOADMGR = up_.get();
    cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10200, "ok")});
  }
  void TearDown() override {
    if (up_) up_->Stop();
    filesystem::UPLOADMGR = nullptr;
    lecture::SetTransFileDir("");
    CloudTest::TearDown();
  }

  Brellmox bm_;
  ScratchDir rec_, work_;
  std::unique_ptr<filesystem::UploadMgr> up_;
};

}  // namespace lecturetest
