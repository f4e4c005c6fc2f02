// Load tool for lecture processing: a lecture of two recorded parts (30 s of 720p each by
// default) handed to "/ready/go" until its row says SUCCEEDED, against a baseline doing the
// same work by hand in the same run: the very ffmpeg commands that the transcoding service
// ran for the lecture (read from its output), then curl uploads of the results (model, MP4,
// screenshot tar) to the same blob server and fake cloud and of the lecture's JSON to the
// commit route. Rounds alternate between the two.
//
//   bench_lecture [--seconds N] [--rounds N]
//
// The blob server (ambry-local) and the transcoding service (brellmox) are processes of their
// own; the fake cloud, the routes and the uploader run here, with the uploader's production
// settings (an idle main worker is woken by a new job, and looks at its queue every 5 s
// otherwise). The database comes from
// ZORV_TEST_MYSQL_* (run it through bench/lecture/run-bench.sh, which starts the test servers).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/ready/lecture/lecture.h"
#include "apps/ready/lecture/recorded_files.h"
#include "apps/ready/lecture/trans_client.h"
#include "apps/ready/routes.h"
#include "apps/ready/uploader.h"
#include "apps/storage/storage.h"
#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "filesystem/upload_mgr.h"
#include "testsupport/fake_cloud.h"
#include "testsupport/fake_meta_server.h"
#include "testsupport/testutil.h"
#include "utils/log.h"
#include "utils/webpage.h"
#include "web/context.h"
#include "web/middleware.h"
#include "web/server.h"

// Starts a blob server and a transcoding service as child processes, wires the in-process
// uploader, routes and fake cloud to them through global pointers and config, then times two
// closures against each other. product() posts a lecture, polls its database row and extracts from
// the service's log the ffmpeg commands of that round. baseline() replays those commands with the
// paths rewritten and uploads the results with curl, so it can run only after a successful
// product() call. The globals must be set before the upload workers and the server start.
extern char** environ;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Starts a program found through PATH and returns its pid without waiting, or -1; the caller has
// to reap it. With an empty `out` the child shares this process's stdout and stderr.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so stderr copies the stdout that was just
    // redirected. With the two swapped, stderr would go to the tool's own stdout.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc is tested and not errno.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// True only for a normal exit with status 0; a failed spawn or a death by signal gives false. The
// p > 0 test must come first, because waitpid(-1) would wait for any child, the long-running
// servers included.
bool Run(const std::vector<std::string>& args) {
  pid_t p = Spawn(args, "/dev/null");
  int st = 0;
  return p > 0 && waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A file that does not exist reads as an empty string, so a log can be polled before its writer
// has created it.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks every 20 ms and once more after the deadline, so a condition that turns true during the
// last sleep still counts. The predicate is called many times, and a slow one can overrun `d`.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace

// Exits with 0 when every round worked, 1 when a round failed and 2 when the setup failed.
int main(int argc, char** argv) {
  int seconds = 30, rounds = 1;
  // Options are read in pairs: an unknown name is skipped together with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  utils::Logger()->set_level(spdlog::level::warn);
  testsupport::ScratchDir dir("zorv_bench_lecture_");
  const fs::path root = dir.path();
  for (const char* d : {"blobs", "rec", "bm", "bm/w", "bm/h", "work", "base"}) fs::create_directories(root / d);
  std::string buildDir = argv[0];
  // Keeps what stands before the last "/bench/": "build/bench/lecture/bench_lecture" gives
  // "build". The tool must be started by such a path for the two servers to be found below it.
  buildDir = buildDir.substr(0, buildDir.rfind("/bench/"));

  const std::string tag = "bench-" + std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  const std::string lectureName = "bench lecture " + tag;
  // Two recorded parts of 720p with sound.
  std::vector<std::string> clips, models;
  for (int i = 0; i < 2; ++i) {
    std::string clip = (root / "rec" / ("part" + std::to_string(i) + ".mp4")).string();
    if (!Run({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(seconds),
              "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(440 + 110 * i) + ":duration=" +
                  std::to_string(seconds),
              // A title of this run: blocks are shared through the database, blob folders are not.
              "-metadata", "title=" + tag + "-" + std::to_string(i), "-c:v", "libx264", "-preset", "veryfast",
              "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip})) {
      std::fprintf(stderr, "cannot make the recorded parts with ffmpeg\n");
      return 2;
    }
    clips.push_back(clip);
    std::string model = (root / "rec" / ("part" + std::to_string(i) + ".model")).string();
    // The tag followed by 2,097,152 bytes of 'a' or 'b', so the models differ from each other and
    // from those of other runs. The temporary stream closes the file at the end of the statement.
    std::ofstream(model, std::ios::binary) << tag << std::string(2 << 20, static_cast<char>('a' + i));
    models.push_back(model);
  }

  // The blob server and the transcoding service.
  const int ambryPort = testsupport::FreeLoopbackPort();
  pid_t ambry = Spawn({buildDir + "/tools/ambry-local/ambry-local", "--port", std::to_string(ambryPort), "--dir",
                       (root / "blobs").string()},
                      (root / "ambry.log").string());
  const int bmPort = testsupport::FreeWildcardPort();
  // product() depends on debug = true, since it reads the transcoding commands from the log. The
  // file is complete before the service starts, as the temporary stream is destroyed at the end of
  // this statement.
  std::ofstream(root / "bm" / "b.toml")
      << "[server]\nport = " << bmPort << "\ndebug = true\nwork_dir = \"" << (root / "bm" / "w").string()
      << "\"\n[ffmpeg.conversions.hd]\nscale = \"1280:-2\"\nvideo_kilobit_rate = 2500\naudio_kilobit_rate = 128\n"
      << "[ffmpegparas]\naudio_codec = \"aac\"\nreserved_threads = 1\nmax_ffmpeg_tasks = 2\n"
      << "screenshot_interval = 10\nuse_gpu = false\n[hlsconfig]\nhls_on = false\nhls_location = \""
      << (root / "bm" / "h").string() << "\"\n[transserverconfig]\ntrans_server_on = true\n";
  const std::string bmLog = (root / "bm" / "out.log").string();
  pid_t bm = Spawn({buildDir + "/brellmox/brellmox", "-configfilepath", (root / "bm" / "b.toml").string()}, bmLog);
  // Ends and reaps both children. The pid tests matter: kill(-1, ...) would signal every process
  // this user may signal.
  auto cleanup = [&] {
    if (bm > 0) kill(bm, SIGTERM), waitpid(bm, nullptr, 0);
    if (ambry > 0) kill(ambry, SIGTERM), waitpid(ambry, nullptr, 0);
  };
  const std::string bmUrl = "http://127.0.0.1:" + std::to_string(bmPort);
  if (!WaitFor([&] { return ReadAll(bmLog).find("Starting the server") != std::string::npos; },
               std::chrono::seconds(10))) {
    std::fprintf(stderr, "brellmox did not start: %s\n", ReadAll(bmLog).c_str());
    cleanup();
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s (run bench/lecture/run-bench.sh)\n", db.message().c_str());
    cleanup();
    return 2;
  }
  drivers::SQLDB = db->get();
  oss::Ambry store("127.0.0.1", ambryPort);
  // The global holds the address of a local. `store` is declared before the upload manager, the
  // uploader and the server, so it is destroyed after them.
  oss::OSSClient = &store;
  testsupport::FakeMetaServer cloud;
  if (!cloud.Start().ok()) return 2;
  cloud.SetVerifyUploads(false);
  cloud.Cloud().SetKeepBodies(false);
  cloud.Cloud().Script("POST", "/journal/commit", {200, testsupport::Envelope(10200, "ok")});
  int commits = 0;
  // Every commit gets a new id, from product and baseline alike. The prefix with the pid is what
  // the delete at the end of main matches.
  cloud.Cloud().Handle("POST", "/lecture/meta/upload", [&](web::Context& c, const testsupport::RecordedRequest&) {
    const std::string id = "bench-lecture-" + std::to_string(getpid()) + "-" + std::to_string(++commits);
    c.JSON(200, testsupport::Envelope(10200, "ok", "{\"lectureId\":\"" + id + "\"}"));
  });
  config::CONFIGS.ZorvCloud.MetaServer = config::CONFIGS.ZorvCloud.BlockServer = cloud.Url();
  config::CONFIGS.ZorvCloud.XToken = "bench";
  config::CONFIGS.ZorvCloud.TransServer = bmUrl;
  // Back to the defaults first, so that only the fields set below differ. "hd" and 10 repeat the
  // conversion name and screenshot interval written to b.toml.
  config::CONFIGS.Brellmox = config::Brellmox{};
  config::CONFIGS.Brellmox.Video = true;
  config::CONFIGS.Brellmox.Screenshots = true;
  config::CONFIGS.Brellmox.ShotTime = 10;
  config::CONFIGS.Brellmox.Type = "hd";
  lecture::SetTransFileDir((root / "work").string());
  lecture::SetRecordedFileRoots({(root / "rec").string()});
  storage::InitStorageMgr();
  filesystem::UploadMgr up;
  up.Start();
  filesystem::UPLOADMGR = &up;
  ready::LectureUploader uploader;  // production settings
  ready::LECTURE_UPLOADER = &uploader;
  uploader.startUploadWorkers();
  web::Router router;
  router.Use(web::HeaderMiddleware());
  web::RouteGroup rg = router.Group("/ready");
  ready::ReadyRouters(rg);
  web::Server server(router);
  if (!server.Start("127.0.0.1:0").ok()) return 2;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  // The JSON is pasted together without escaping, so the lecture name and the file paths must hold
  // no quotes or backslashes.
  std::string content = R"({"name":")" + lectureName + R"(","lecturerId":"b","content":[)";
  for (int i = 0; i < 2; ++i) {
    content += std::string(i ? "," : "") + R"({"videoName":")" + clips[i] + R"(","modelName":")" + models[i] +
               R"(","duration":)" + std::to_string(seconds) + "}";
  }
  content += "]}";

  // The product's road: "/ready/go" until the row says SUCCEEDED.
  auto product = [&](std::vector<std::string>& commands) -> double {
    // The log grows over all rounds; this offset limits the later parse to what this round added.
    const size_t logStart = ReadAll(bmLog).size();
    auto t0 = Clock::now();
    utils::WebPage go;
    go.Url = base + "/ready/go";
    go.Method = "POST";
    go.BodyType = "application/x-www-form-urlencoded";
    // FormEncode yields "x=<encoded>"; dropping the first two characters leaves the bare encoded
    // value to put behind "content=".
    go.Body = std::make_shared<utils::StringReader>("content=" + lecture::FormEncode({{"x", content}}).substr(2));
    if (!go.DoRequest().ok() || go.StatusCode != 200) return -1;
    // A query error or a missing row gives "", which matches neither final status, so polling goes
    // on.
    auto row = [&] {
      auto s = drivers::SQLDB->SelectStr(
          "select status from lecture_submit_local where lectureName = ? order by lastTryTime desc limit 1",
          lectureName);
      return s.ok() ? *s : std::string();
    };
    // FAILED ends the wait too, so a failed lecture does not use up the 900 s.
    const bool done = WaitFor([&] { return row() == "SUCCEEDED" || row() == "FAILED"; }, std::chrono::seconds(900));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string rowStatus = row();
    // Deleted whatever the outcome: the next round uses the same lecture name and would otherwise
    // find this round's final status at once.
    drivers::SQLDB->Exec("delete from lecture_submit_local where lectureName = ?", lectureName);
    if (!done || rowStatus != "SUCCEEDED") return -1;
    commands.clear();
    // The service prints its screenshot commands as they are and, in debug mode, logs every
    // transcoding command as cmd="..." (with \" and \\ escaped).
    std::istringstream log(ReadAll(bmLog).substr(logStart));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("ffmpeg -", 0) == 0) {
        commands.push_back(line);  // not ffmpeg's own banner
        continue;
      }
      const size_t at = line.find(" cmd=\"");
      if (line.find("msg=\"Transcoding file.\"") == std::string::npos || at == std::string::npos) continue;
      std::string cmd;
      // Starts behind the six characters of ` cmd="` and stops at the first unescaped quote. A
      // backslash is dropped and the character after it kept, so -i \"a b\" becomes -i "a b".
      for (size_t i = at + 6; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        cmd += line[i];
      }
      if (cmd.rfind("ffmpeg", 0) == 0) commands.push_back(cmd);
    }
    return secs;
  };

  // The baseline: the same ffmpeg commands on the recorded parts, then curl.
  auto baseline = [&](const std::vector<std::string>& commands) -> double {
    // Everything left in this folder gets uploaded below, so the last round's output has to go;
    // this happens before the clock starts.
    fs::remove_all(root / "base");
    fs::create_directories(root / "base");
    const std::string bmWork = (root / "bm" / "w").string(), out = (root / "base").string();
    std::map<std::string, std::string> inputs;  // the service's spool of each part -> the part
    std::regex spool("/tmp/multipart-[A-Za-z0-9]+");
    auto t0 = Clock::now();
    for (std::string cmd : commands) {
      std::smatch m;
      if (std::regex_search(cmd, m, spool)) {
        // The first spool path seen stands for clips[0], any later new one for clips[1]. The right
        // side is evaluated before inputs[...] inserts its key, so size() is still 0 for the first
        // path.
        if (!inputs.count(m.str())) inputs[m.str()] = clips[std::min<size_t>(inputs.size(), 1)];
        // `m` points into the old text of `cmd` and must not be used after this assignment.
        cmd = std::regex_replace(cmd, std::regex(m.str()), inputs[m.str()]);
      }
      // Ends because `out` does not contain `bmWork`; if it did, each replacement would create a
      // new match.
      for (size_t at; (at = cmd.find(bmWork)) != std::string::npos;) cmd.replace(at, bmWork.size(), out);
      // The logged command is one string with its quoting, so a shell has to split it. The
      // /dev/null input keeps ffmpeg from reading the terminal.
      if (!Run({"/bin/sh", "-c", cmd + " </dev/null"})) {
        std::fprintf(stderr, "baseline command failed: %s\n", cmd.c_str());
        return -1;
      }
    }
    std::vector<std::string> files(models.begin(), models.end());
    for (const auto& e : fs::directory_iterator(root / "base"))
      if (e.is_regular_file() && e.path().extension() != ".log") files.push_back(e.path().string());
    for (const auto& f : files) {
      // Each file is sent twice, to the blob server and to the fake cloud. With -f curl exits
      // non-zero on an HTTP error status, which Run reports as false.
      if (!Run({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "x-ambry-service-id: bench", "-H",
                "x-ambry-content-type: application/octet-stream", "--data-binary", "@" + f,
                "http://127.0.0.1:" + std::to_string(ambryPort) + "/"}) ||
          !Run({"curl", "-sS", "-f", "-o", "/dev/null", "--data-binary", "@" + f, cloud.Url() + "/bench/sink"})) {
        std::fprintf(stderr, "baseline upload failed: %s\n", f.c_str());
        return -1;
      }
    }
    if (!Run({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Content-Type: application/json", "-H", "xtoken: bench",
              "--data-binary", content, cloud.Url() + "/lecture/meta/upload"}))
      return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  std::printf("lecture of two %d s 720p parts, %d round(s), product and baseline alternating\n", seconds, rounds);
  double tp = 0, tb = 0;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    std::vector<std::string> commands;
    double p = product(commands);
    double b = p > 0 ? baseline(commands) : -1;
    // An empty command list counts as a failure, since the baseline would then have timed little
    // more than curl.
    ok = p > 0 && b > 0 && !commands.empty();
    std::printf("round %d: \"/ready/go\" to SUCCEEDED %.2f s | same %zu ffmpeg commands + curl %.2f s\n", r + 1, p,
                commands.size(), b);
    tp += p;
    tb += b;
  }
  // A ratio of sums, so longer rounds weigh more: 20 s and 22 s against 18 s and 20 s give 42 / 38
  // = 1.105.
  if (ok) std::printf("product / baseline: %.3f (goal <= 1.15)\n", tp / tb);
  else std::printf("a run failed (see %s)\n", bmLog.c_str());

  // The parts in this process stop before cleanup() ends the child servers they talk to.
  uploader.Stop();
  server.Stop();
  up.Stop();
  drivers::SQLDB->Exec("delete from biz_lecture_meta where lectureId like ?",
                       "bench-lecture-" + std::to_string(getpid()) + "-%");
  cleanup();
  return ok ? 0 : 1;
}
