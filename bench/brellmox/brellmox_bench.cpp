// Load tool for the transcoding service, one command:
//   brellmox_bench [--runs N] [--download-mib M]
// 1. Whole-job time of POST "/transcode" (MP4 + HLS + screenshots of a 10 s 640x360 clip)
//    against running the same ffmpeg commands directly, in the same run; prints the ratio.
// 2. Download throughput of POST "/get_trans_file" against nginx serving the same file, both
//    fetched with curl; prints the ratio. Needs nginx on the search path (skipped otherwise).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "brellmox/configs/configs.h"
#include "brellmox/ffmpeg/command.h"
#include "brellmox/ffmpeg/converter.h"
#include "brellmox/kvlog/kvlog.h"
#include "brellmox/server.h"
#include "testsupport/testutil.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Returns the command's standard output once it has closed its end of the pipe. The exit status is
// dropped and a failed popen gives an empty string, so callers judge success by the text.
std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Works on its own copy, so the caller's order stays. An even count takes the upper middle value:
// {1, 2, 3, 4} gives index 2, so 3. No values give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The commands one job runs, built by the service's own builders, run without the service.
double DirectJob(const std::string& clip, const std::string& dir, int64_t hlsTime, int64_t shot,
                 const configs::FfmpegConversion& type) {
  ffmpeg::Converter c;
  c.inputFilename = clip;
  c.videoScale = type.Scale;
  c.videoKilobitRate = type.VideoKilobitRate;
  c.audioKilobitRate = type.AudioKilobitRate;
  c.hlsTime = hlsTime;
  c.screenshotInterval = shot;
  c.outputFilenamePrefix = "direct";
  c.workDir = dir;
  c.videoOutputFilename = "direct.mp4";
  auto start = Clock::now();
  ffmpeg::execFfmpegCmd(c.ScreenshotCmd());
  ffmpeg::execFfmpegCmd(c.OnePass(dir + "/passlog"));
  ffmpeg::execFfmpegCmd(c.seg_m3u8(dir + "/passlog"));
  // The clock stops before the clean-up, so deleting is not counted. The folder itself stays,
  // empty, for the next run.
  auto end = Clock::now();
  for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  return Seconds(start, end);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int downloadMiB = 512;
  // Stopping one short of argc means a flag always has a value after it; a last flag without one
  // is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[++i]);
    else if (a == "--download-mib") downloadMiB = std::atoi(argv[++i]);
  }
  // ffmpeg's own output would drown the figures.
  int devnull = ::open("/dev/null", O_WRONLY);
  // Kept so that standard error can be put back at the end. Child processes inherit the redirected
  // descriptor, which silences ffmpeg, curl and nginx too.
  int realErr = ::dup(2);
  ::dup2(devnull, 2);
  kvlog::SetSink([](std::string_view) {});
  // Writes straight to descriptor 1, so a line shows at once and none sits in a stdio buffer when
  // the process forks for nginx.
  auto say = [&](const std::string& s) {
    std::string line = s + "\n";
    ssize_t w = ::write(1, line.data(), line.size());
    (void)w;
  };

  fs::path root = fs::temp_directory_path() / fmt::format("brellmox_bench_{}", ::getpid());
  fs::create_directories(root / "work");
  fs::create_directories(root / "direct");
  fs::create_directories(root / "hls");
  std::string clip = (root / "clip.mp4").string();
  // At 25 frames a second, -g 25 puts key frames at most one second apart, which lets 2 s HLS
  // segments begin on one. The input from /dev/null keeps ffmpeg from reading the terminal.
  if (std::system(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=10:size=640x360:rate=25 "
                              "-f lavfi -i sine=frequency=440:duration=10 -c:v libx264 -preset veryfast -g 25 "
                              "-pix_fmt yuv420p -c:a aac -shortest '{}' </dev/null 2>/dev/null", clip)
                      .c_str()) != 0) {
    say("cannot make the clip with ffmpeg");
    return 1;
  }

  configs::Config c;
  c.Server.WorkDir = (root / "work").string();
  // The request picks this entry with type=sd and DirectJob gets the same one, so both sides
  // encode with equal settings.
  c.Ffmpeg.Conversions["sd"] = {"640:-2", 800, 128};
  c.Ffmpegparas.MaxFFmpegTasks = 1;
  c.Ffmpegparas.ScreenshotInterval = 2;
  c.TransConfig.TransServerOn = true;
  configs::CONFIG = c;
  configs::TASK_PARAS.ThreadPerTask = ffmpeg::LogicalProcessors();

  brellmox::Service svc(c);
  // Port 0 lets the system pick a free port; svc.Port() is therefore read only after the start.
  if (!svc.Start("127.0.0.1:0").ok()) {
    say("cannot start the service");
    return 1;
  }
  std::string base = fmt::format("http://127.0.0.1:{}", svc.Port());

  // ---- 1. whole job ----
  std::vector<double> viaService, direct;
  // Service and direct runs take turns, so a slow drift in machine load falls on both medians
  // alike.
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    std::string reply = Capture(fmt::format(
        "curl -s -F video=true -F hls=true -F screenshots=true -F hlsTime=2 -F shotTime=2 -F type=sd "
        "-F input=@{} {}/transcode",
        clip, base));
    // Includes starting curl and uploading the clip, a cost the direct run does not have.
    viaService.push_back(Seconds(start, Clock::now()));
    // curl exits with 0 on an HTTP error as well, so a finished job is told by this field in the
    // reply.
    if (reply.find("\"filename_prefix\"") == std::string::npos) {
      say("transcode failed: " + reply);
      return 1;
    }
    // Each round starts with an empty work folder, as the direct run does.
    for (auto& e : fs::directory_iterator(root / "work")) fs::remove_all(e.path());
    direct.push_back(DirectJob(clip, (root / "direct").string(), 2, 2, c.Ffmpeg.Conversions["sd"]));
  }
  double s = Median(viaService), d = Median(direct);
  say(fmt::format("transcode job (10 s 640x360; MP4 + HLS + screenshots), median of {} runs:", runs));
  say(fmt::format("  via POST /transcode: {:.3f} s", s));
  say(fmt::format("  ffmpeg directly:     {:.3f} s", d));
  // Above 1 the service is slower: 2.10 s against 2.00 s gives 1.05, just within the goal.
  say(fmt::format("  ratio service/direct: {:.3f} (goal <= 1.05)", s / d));

  // ---- 2. download throughput ----
  std::string name = std::string(40, 'd') + ".mp4";
  {
    // Written after the job rounds, which empty this folder. The block closes the stream, so the
    // whole file is flushed before the first download.
    std::ofstream big(root / "work" / name, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < downloadMiB; ++i) big << chunk;
  }
  auto speed = [&](const std::string& curlArgs) {
    // curl reports bytes per second, so 1073741824 becomes 1024 MiB/s. No output counts as 0.
    std::string out = Capture("curl -s -o /dev/null -w '%{speed_download}' " + curlArgs);
    return std::atof(out.c_str()) / (1 << 20);  // MiB/s
  };
  std::vector<double> ours;
  for (int r = 0; r < runs; ++r) ours.push_back(speed(fmt::format("-X POST '{}/get_trans_file?name={}'", base, name)));
  say(fmt::format("download of {} MiB, median of {} runs:", downloadMiB, runs));
  say(fmt::format("  POST /get_trans_file: {:.0f} MiB/s", Median(ours)));

  if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
    say("  nginx: not installed (apt-get install nginx-light), comparison skipped");
  } else {
    int port = testsupport::FreeLoopbackPort();
    fs::path ng = root / "nginx";
    fs::create_directories(ng / "tmp");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx starts. Doubled braces come out as single ones; {0}, {1} and {2} are filled in.
    std::ofstream(ng / "nginx.conf") << fmt::format(
        "daemon off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ access_log off; sendfile on; tcp_nopush on; client_body_temp_path {0}/tmp;\n"
        "  proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; }} }}\n",
        ng.string(), port, (root / "work").string());
    // With "daemon off" nginx stays in this child, so pid is the process to stop and wait for
    // later.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-c", (ng / "nginx.conf").c_str(), "-p", ng.c_str(), nullptr);
      // Reached only if exec fails; _exit ends the child without running the parent's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
    std::string url = fmt::format("http://127.0.0.1:{}/{}", port, name);
    // Asks for one byte until nginx answers 206, which shows that it serves this very file and not
    // just that the port is open. The pauses add up to 5 s at most.
    for (int i = 0; i < 100 && Capture("curl -s -o /dev/null -w '%{http_code}' -r 0-0 " + url) != "206"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> theirs;
    for (int r = 0; r < runs; ++r) theirs.push_back(speed("'" + url + "'"));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    say(fmt::format("  nginx GET:            {:.0f} MiB/s", Median(theirs)));
    // Here higher is better: 400 MiB/s against 500 MiB/s gives 0.8, just enough.
    say(fmt::format("  ratio service/nginx: {:.3f} (goal >= 0.8)", Median(ours) / Median(theirs)));
  }
  // Stopped before its work folder is deleted below.
  svc.Stop();
  ::dup2(realErr, 2);
  fs::remove_all(root);
  return 0;
}
