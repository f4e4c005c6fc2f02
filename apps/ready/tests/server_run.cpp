// The real zorv-server program as a child process, against the fake cloud (meta, block and
// authentication server), a fake Ambry store, the test MariaDB and Redis and the real
// transcoding service: a two-part lecture handed to "/ready/go" ends SUCCEEDED, is listed
// with its hlsBaseUrl and served byte for byte, and no fetch folder stays behind. The program
// takes up every unfinished submission of the database when it starts, so this test runs
// alone (RUN_SERIAL).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/tests/lecture_fixture.h"
#include "apps/ready/lecture/trans_client.h"
#include "config/tests/openssl_secret.h"
#include "testsupport/fake_cloud.h"
#include "utils/codec.h"
#include "web/context.h"

namespace ready {
namespace {

using lecturetest::CloudTest;
using lecturetest::ListNames;
using lecturetest::ReadFile;
using lecturetest::ScratchDir;
using lecturetest::Unique;
using testsupport::Eventually;

// The same word feeds the checksum and the enciphered values in Config and reaches the child
// through ZORV_MASTER_CODE, so all three must change together.
constexpr const char* kWord = "lecturesmastercodeword";

// An unset variable gives an empty string, because building std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Fixture that owns the child process. SetUp prepares the fakes and the port, StartServer writes
// the configuration and launches the program, and TearDown stops it and removes its rows.
class ServerRunTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here.
    if (HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(bm_.Start(why)) << why;
    lectureId_ = Unique("run-");
    cloud_.Cloud().Handle("POST", "/lecture/meta/upload", [this](web::Context& c, const testsupport::RecordedRequest& r) {
      // The reply echoes the uploaded meta with this test's id put in. The meta is a JSON string
      // inside data, which is itself passed on as a string, hence the two dumps.
      auto j = nlohmann::json::parse(r.body);
      j["lectureId"] = lectureId_;
      nlohmann::json data = {{"lectureId", lectureId_}, {"meta", j.dump()}};
      c.JSON(200, testsupport::Envelope(10200, "ok", data.dump()));
    });
    cloud_.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10200, "ok")});
    port_ = testsupport::FreeLoopbackPort();
  }
  void TearDown() override {
    // The program goes first, so it cannot write rows again after they are deleted.
    StopServer();
    drivers::SQLDB->Exec("delete from biz_lecture_meta where lectureId = ?", lectureId_);
    for (const auto& name : names_) {
      // Content rows are found through their submission row, so they must go before it.
      drivers::SQLDB->Exec(
          "delete from lecture_content_local where contentId in (select contentId from lecture_submit_local where "
          "lectureName = ?)",
          name);
      drivers::SQLDB->Exec("delete from lecture_submit_local where lectureName = ?", name);
    }
    CloudTest::TearDown();
  }

  // Needs port_, bm_ and the fakes to be ready, since their addresses are written into the text.
  std::string Config() {
    const std::string cloud = cloud_.Url();
    return "master_code_crc = \"" + utils::Crc32Hex(kWord) + "\"\nservice_port = \"127.0.0.1:" +
           std::to_string(port_) + "\"\nsql_db_choice = \"mysql\"\naccess_token = \"" +
           config_test::OpensslEncipher(kWord, "run-token") + "\"\n[redis_single]\nTag = \"main\"\nHost = \"" +
           Env("ZORV_TEST_REDIS_HOST") + ":" + Env("ZORV_TEST_REDIS_PORT") + "\"\nPasswd = \"" +
           config_test::OpensslEncipher(kWord, Env("ZORV_TEST_REDIS_PASSWORD")) +
           "\"\ndbnum = \"0\"\nMaxIdle = 3\n[mysql_single]\nUname = \"" + Env("ZORV_TEST_MYSQL_USER") +
           "\"\nPasswd = \"" + config_test::OpensslEncipher(kWord, Env("ZORV_TEST_MYSQL_PASSWORD")) +
           "\"\nHost = \"" + Env("ZORV_TEST_MYSQL_HOST") + "\"\nPort = \"" + Env("ZORV_TEST_MYSQL_PORT") +
           "\"\nDbname = \"" + Env("ZORV_TEST_MYSQL_DB") + "\"\nCharset = \"utf8mb4\"\n[zorvCloud]\nxToken = \"x\"\n" +
           "upload_server = \"" + cloud + "\"\ntrans_server = \"" + bm_.Url() + "\"\nmeta_server = \"" + cloud +
           "\"\nblock_server = \"" + cloud + "\"\nauth_server = \"" + cloud + "\"\n[brellmox]\nlocal = false\n" +
           "video = true\nhls = false\npush = false\nscreenshots = true\nhlsTime = 10\nshotTime = 1\ntype = \"sd\"\n" +
           "[oss]\nplatform = \"ambry\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(ambry_.Port()) + "\n";
  }

  // Starts the program in its own working folder; true once it listens.
  bool StartServer() {
    std::filesystem::create_directories(Work());
    lecturetest::WriteFile(Work() / "service_test.toml", Config());
    std::filesystem::copy_file(std::string(ZORV_SOURCE_DIR) + "/zorv-server/log.xml", Work() / "log.xml");
    const std::string bin = std::string(ZORV_BINARY_DIR) + "/zorv-server/zorv-server";
    const std::string out = Work() / ".stdout", err = Work() / ".stderr";
    // execve hands over just these variables, so the database and Redis settings reach the program
    // through the configuration file, not the environment.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("ZORV_MASTER_CODE=") + kWord,
                                    "ZORV_LECTURE_FILE_ROOTS=" + rec_.path()};
    // These pointers refer into the strings of env, which must stay unchanged until execve; the
    // closing null marks the end of the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves through _exit, so it never runs the test program's own exit handlers: 120
      // means the folder could not be entered, 127 that execve failed.
      if (::chdir(Work().c_str()) != 0) ::_exit(120);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    // A program that dies early is not noticed as such; the wait then runs its full 20 seconds and
    // returns false.
    return Eventually([&] { return ReadFile(out).find("listening on") != std::string::npos; },
                      std::chrono::seconds(20));
  }
  void StopServer() {
    // Makes a second call harmless: the test stops the program itself and TearDown calls this
    // again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    // Allows about 5 seconds (250 times 20 ms) for an orderly exit; waitpid gives 0 while the
    // child still runs.
    for (int i = 0; i < 250 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If the loop already reaped the child, this call gives -1 rather than 0 and no SIGKILL is
    // sent.
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  std::string Output() { return ReadFile(Work() / ".stdout") + ReadFile(Work() / ".stderr"); }
  // The program's working folder, one level down: device management keeps its packages in
  // "../management/packages/", which then lies inside the scratch folder too.
  std::filesystem::path Work() const { return std::filesystem::path(dir_.path()) / "server"; }
  // A failed request is recorded but does not end the test, as ASSERT macros cannot be used in a
  // function that returns a value.
  utils::WebPage Get(const std::string& pathAndQuery) {
    utils::WebPage wp;
    wp.Url = "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
    EXPECT_TRUE(wp.DoRequest().ok()) << pathAndQuery;
    return wp;
  }

  lecturetest::Brellmox bm_;
  // dir_ holds the program's working folder; rec_ holds the recordings and is the file root given
  // to the program.
  ScratchDir dir_, rec_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string lectureId_;
  std::vector<std::string> names_;  // submissions made, removed at the end
};

TEST_F(ServerRunTest, TwoPartLectureThroughTheProgram) {
  ASSERT_TRUE(StartServer()) << Output();
  std::string clip0 = lecturetest::MakeClip(rec_ / "p0.mp4", 2), clip1 = lecturetest::MakeClip(rec_ / "p1.mp4", 1);
  std::string model0 = Unique("program model ") + std::string(3000, 'm');
  lecturetest::WriteFile(rec_ / "p0.model", model0);
  lecturetest::WriteFile(rec_ / "p1.model", Unique("second model "));
  std::string name = Unique("Program ");
  // Noted before submitting, so TearDown removes the rows even if a later assertion ends the test.
  names_.push_back(name);
  // Name and paths are pasted in unescaped, so they must not contain quotes or backslashes.
  std::string content = R"({"name":")" + name + R"(","lecturerId":"t","content":[{"videoName":")" + clip0 +
                        R"(","modelName":")" + (rec_ / "p0.model") + R"(","duration":30},{"videoName":")" + clip1 +
                        R"(","modelName":")" + (rec_ / "p1.model") + R"(","duration":45}]})";
  ASSERT_EQ(lecturetest::SubmitLecture("http://127.0.0.1:" + std::to_string(port_), content), 200);
  ASSERT_EQ(lecturetest::FinalStatus(name, std::chrono::seconds(90)), "SUCCEEDED") << Output();

  auto list = Get("/storage/lecture/list?token=run-token");
  ASSERT_EQ(list.StatusCode, 200);
  auto j = nlohmann::json::parse(list.RespBody);
  // Points into j, which must stay alive and unchanged while mine is used.
  const nlohmann::json* mine = nullptr;
  for (const auto& l : j["data"])
    if (l["lectureId"] == lectureId_) mine = &l;
  ASSERT_NE(mine, nullptr) << list.RespBody.substr(0, 400);
  EXPECT_EQ((*mine)["hlsBaseUrl"], "http://127.0.0.1/hls");
  ASSERT_EQ((*mine)["content"].size(), 2u);
  // The sum of the submitted durations, 30 + 45.
  EXPECT_EQ((*mine)["totalDuration"], 75);
  const std::string modelName = (*mine)["content"][0]["modelName"];
  auto model = Get("/storage/lecture/modelDownload?token=run-token&modelName=" + modelName);
  ASSERT_EQ(model.StatusCode, 200);
  // Compared as a bool so that a mismatch does not print more than 3000 bytes.
  EXPECT_TRUE(model.RespBody == model0);
  // Once the program has ended, it can no longer add or remove folders during the checks below.
  StopServer();
  // rfind with position 0 matches only at the start of the name, so this tests for the prefix.
  for (const auto& n : ListNames(Work())) EXPECT_EQ(n.rfind("zorv-fetch-", 0), std::string::npos) << n;
  EXPECT_TRUE(ListNames(bm_.WorkDir()).empty());
}

}  // namespace
}  // namespace ready
