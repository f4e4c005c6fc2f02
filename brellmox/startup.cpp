/*
 * Takes the program from its command line to a serving process. The decoded configuration goes
 * into the global configs::CONFIG, which Prepare reads, and Prepare leaves the thread count of a
 * task in configs::TASK_PARAS; decoding, Prepare and serving must therefore run in this order. The
 * checks return a Status, and Main turns a failed one into a fatal log entry, which ends the
 * process.
 */
#include "brellmox/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "brellmox/ffmpeg/command.h"
#include "brellmox/ffmpeg/hls.h"
#include "brellmox/kvlog/kvlog.h"
#include "brellmox/server.h"
#include "brellmox/transcode.h"
#include "utils/files.h"

namespace brellmox {

using utils::Result;
using utils::Status;

Status CheckWorkDir(const std::string& workDir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder passes.
  if (::stat(workDir.c_str(), &st) != 0)
    return Status::Errorf("bad working directory: {}, error: stat {}: {}", workDir, workDir,
                          std::strerror(errno));
  if (!S_ISDIR(st.st_mode))
    return Status::Errorf("bad working directory: {}, error: {} is not a directory", workDir,
                          workDir);
  std::string tmpl = ffmpeg::JoinPath(workDir, "testfile_XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemp overwrites the six X in place, so it needs a writable, null-terminated copy. It
  // creates a file under an unused name, so two probes of one folder do not collide.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Status::Errorf("can not write to working directory: {}", workDir);
  ::close(fd);
  ::unlink(buf.data());
  return {};
}

Status CreateHLSSubDirs(const std::string& hlsLocation) {
  for (int n = 1000; n <= 1999; ++n) {
    std::string dir = ffmpeg::JoinPath(hlsLocation, fmt::format("s{}", n));
    auto [exists, err] = utils::IsFileOrDirExists(dir);
    if (!err.ok()) return err;
    // mkdir makes a single level, so a missing HLS location already fails at s1000.
    if (!exists && ::mkdir(dir.c_str(), 0755) != 0)
      return Status::Errorf("mkdir {}: {}", dir, std::strerror(errno));
    // Checked for existing entries too: a plain file named s1000 would pass the existence test.
    auto [isDir, derr] = utils::IsDir(dir);
    if (!derr.ok()) return derr;
    if (!isDir) return Status::Errorf("dir '{}' not exist", dir);
  }
  return {};
}

Result<CpuBudget> ComputeCpuBudget(int64_t n, int64_t reserved, int64_t maxTasks) {
  // Equal counts are refused as well: 4 processors with 4 reserved leave none.
  if (reserved >= n) return Status::Error("no extra CPUs to run the service");
  CpuBudget b;
  b.usable = n - reserved;
  // Must come before the division below, which would otherwise divide by zero.
  if (maxTasks == 0)
    return Status::Errorf("max_ffmpeg_tasks is 0: at least one transcoding task must be allowed "
                          "to run on the {} availaible CPU(s)", b.usable);
  // Rounded down: 8 processors, 1 reserved and 3 tasks give 7 usable, 2 threads per task and 1
  // idle. With 8 tasks the result is 0, which is refused.
  b.threadPerTask = b.usable / maxTasks;
  if (b.threadPerTask < 1)
    return Status::Errorf("Only {} availaible CPU(s), not enough CPUs to run {} tasks.", b.usable,
                          maxTasks);
  b.idle = b.usable - maxTasks * b.threadPerTask;
  return b;
}

Status Prepare(int64_t logicalProcessors) {
  const configs::Config& c = configs::CONFIG;
  Status st = CheckWorkDir(c.Server.WorkDir);
  if (!st.ok()) return st;
  // With HLS off the location is not touched, so it need not exist.
  if (c.HlsConfig.HLSOn) {
    st = CreateHLSSubDirs(c.HlsConfig.HLSLocation);
    if (!st.ok()) return st;
  }
  int64_t n = logicalProcessors > 0 ? logicalProcessors : ffmpeg::LogicalProcessors();
  auto budget = ComputeCpuBudget(n, c.Ffmpegparas.ReservedThreads, c.Ffmpegparas.MaxFFmpegTasks);
  if (!budget.ok()) return budget.status();
  if (budget->idle != 0)
    kvlog::Warning(fmt::format("there are still {} CPU(s) idle for tasks, considering changing "
                               "your configruations!",
                               budget->idle));
  configs::TASK_PARAS.ThreadPerTask = budget->threadPerTask;
  // The service's own threads keep to the processors left to it; ffmpeg is not counted.
  st = ffmpeg::RestrictServiceCpus(budget->usable);
  // Not fatal: the service then starts without the limit.
  if (!st.ok()) kvlog::Warning("could not limit the service's processors", {{"error", st}});
  return {};
}

namespace {

constexpr const char* kUsage = "Provide the TOML config file to start the server.";
constexpr const char* kDefaultConfig = "configs/config.toml";

void PrintUsage(const char* prog) {
  std::cerr << "Usage of " << prog << ":\n  -configfilepath string\n    \t" << kUsage
            << " (default \"" << kDefaultConfig << "\")\n";
}

}  // namespace

int Main(int argc, char** argv) {
  SeedRandom(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count());

  std::string configPath = kDefaultConfig;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;  // options end at the first non-option
    // One or two dashes mean the same option.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Split at the first "=", so the path may hold more: "-configfilepath=a=b.toml" gives
    // "a=b.toml".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(argv[0]);
      return 0;
    }
    if (name != "configfilepath") {
      std::cerr << "flag provided but not defined: -" << name << "\n";
      PrintUsage(argv[0]);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::cerr << "flag needs an argument: -" << name << "\n";
        PrintUsage(argv[0]);
        return 2;
      }
      // The next argument is taken as the value even when it begins with "-", and the loop then
      // skips it.
      value = argv[++i];
    }
    // When the option is repeated, the last value wins.
    configPath = value;
  }

  auto cfg = configs::DecodeFile(configPath);
  if (!cfg.ok())
    kvlog::Fatal("Failed to decode config file", {{"filename", configPath}, {"error", cfg.status()}});
  // Reached only with a decoded value, as Fatal does not return.
  configs::CONFIG = std::move(*cfg);
  // Set before Prepare, since BuildRouter applies the debug level later.
  if (configs::CONFIG.Server.Debug) kvlog::SetLevel(kvlog::Level::Debug);

  Status st = Prepare();
  if (!st.ok()) kvlog::Fatal(st.message());
  StartServer(configs::CONFIG);
  return 1;
}

}  // namespace brellmox
