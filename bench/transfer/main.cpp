// Load tool for the transfer managers: upload and download of one 1 GiB file through
// UploadMgr / DownloadMgr against the fake cloud, at 0 and 20 ms added latency, next to curl
// moving the same bytes to and from the same fake in the same run: as one stream, block by
// block on one connection, and block by block at the managers' width (5 uploads, 10
// downloads at once: the bound the managers are held to, as curl does no hashing, no object
// store work and no rows).
//
//   bench_transfer [--size-mib N] [--latencies 0,20]
//
// The fakes (cloud and object store) run in a child process of their own, so the peak
// resident sizes compared are those of the transfer side alone: this process (its peak reset
// before each phase) against curl's. The database comes from ZORV_TEST_MYSQL_* (run it through
// bench/transfer/run-bench.sh, which starts the test servers).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "filesystem/filesystem.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/fake_meta_server.h"
#include "utils/hash.h"
#include "utils/log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = 4194304;
constexpr int kDownloadWidth = filesystem::kDownloadBlockWorkers;

// ---- the fakes' process ----

int Serve(int latencyMs) {
  testsupport::FakeMetaServer cloud;
  testsupport::FakeAmbry ambry;
  if (!cloud.Start().ok() || !ambry.Start().ok()) return 2;
  cloud.SetDelay(std::chrono::milliseconds(latencyMs));
  cloud.SetVerifyUploads(false);  // content checks are the cloud's cost, not the transfer's
  cloud.SetOfferCommitted(true);
  // The fakes' request logs would hold a copy of every 4 MiB body (2 GiB and more by the end
  // of a run): that copying is the fakes' cost, not the transfer's. Blobs and blocks are kept.
  cloud.Cloud().SetKeepBodies(false);
  ambry.SetRecordBodies(false);
  std::printf("%u %u\n", cloud.Port(), ambry.Port());
  std::fflush(stdout);
  // Runs until the parent closes our stdin.
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  FILE* fromChild = nullptr;
};

Child StartServer(const char* self, int latencyMs) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string lat = std::to_string(latencyMs);
  std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>("--serve"), lat.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, self, &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  c.toChild = in[1];
  c.fromChild = fdopen(out[0], "r");
  return c;
}

void StopServer(Child& c) {
  close(c.toChild);
  int st;
  waitpid(c.pid, &st, 0);
  fclose(c.fromChild);
}

// ---- measuring ----

// With BENCH_TRANSFER_MARKS set, each phase's start and end on the monotonic clock go to
// stderr, for matching a profile (perf record -k CLOCK_MONOTONIC) to one phase.
void Mark(const char* phase, Clock::time_point t0, Clock::time_point t1) {
  if (!std::getenv("BENCH_TRANSFER_MARKS")) return;
  auto s = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  std::fprintf(stderr, "mark %s %.6f %.6f\n", phase, s(t0), s(t1));
}

void ResetPeakRss() {
  malloc_trim(0);  // what an earlier phase freed goes back first (as bench/filestore does)
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return 0;
}
long PeakRssKiB() { return StatusKiB("VmHWM:"); }

struct CurlRun {
  double seconds = 0;
  long maxRssKiB = 0;
  bool ok = false;
};

CurlRun RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("curl"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  CurlRun r;
  auto t0 = Clock::now();
  pid_t pid;
  // curl's progress meters (the parallel one shows despite -s) go nowhere.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  // curl's own peak, read from its /proc entry while it runs: the rusage of a spawned child
  // starts from the spawning process's peak and would report ours.
  int status = 0;
  std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    std::ifstream f(statusPath);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmHWM:", 0) == 0) r.maxRssKiB = std::max(r.maxRssKiB, std::atol(line.c_str() + 6));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// ---- the local file ----

struct LocalFile {
  std::string fileHash;
  std::vector<std::string> blockHashes;
  int64_t size = 0;
};

// Stores `mib` MiB of fresh random content as 4 MiB blocks (object store, oss_block_meta, the
// block list, the metadata) and writes the same bytes to `copyPath` for curl.
bool StoreLocal(size_t mib, const std::string& copyPath, LocalFile& out) {
  // Each block also goes to "<copyPath>.<index>" for curl's per-block uploads.
  std::mt19937_64 rng(std::random_device{}());
  std::ofstream copy(copyPath, std::ios::binary);
  utils::FileHash fh;
  block::FileBlocks list;
  size_t blocks = mib / 4;
  for (size_t i = 0; i < blocks; ++i) {
    std::string b(kBlock, '\0');
    for (size_t k = 0; k < kBlock; k += 8) {
      uint64_t v = rng();
      std::memcpy(&b[k], &v, 8);
    }
    copy.write(b.data(), static_cast<std::streamsize>(b.size()));
    {
      std::ofstream part(copyPath + "." + std::to_string(i), std::ios::binary);
      part.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    out.blockHashes.push_back(fh.Update(b));
    auto blk = block::NewOwnedBlock(std::move(b));
    if (!blk.ok()) return false;
    if (auto st = blk->SaveToOSS(); !st.ok()) {
      std::fprintf(stderr, "store block: %s\n", st.message().c_str());
      return false;
    }
    list.Add(static_cast<int64_t>(i + 1), out.blockHashes.back());
    out.size += static_cast<int64_t>(kBlock);
  }
  out.fileHash = fh.Sum();
  list.FileHash = out.fileHash;
  for (auto& p : list.BlockList) p->FileHash = out.fileHash;
  if (auto st = list.Save(); !st.ok()) {
    std::fprintf(stderr, "save list: %s\n", st.message().c_str());
    return false;
  }
  meta::OssFileMeta m;
  m.FileHash = out.fileHash;
  m.FileSize = out.size;
  m.ContentType = "application/octet-stream";
  m.CreatorId = "bench";
  m.CreateTime = static_cast<int64_t>(std::time(nullptr));
  m.BlockCount = static_cast<int64_t>(blocks);
  return drivers::SQLDB->Insert(m).ok();
}

// Forgets the local copy (rows only), so that the file can be downloaded again.
bool ForgetLocal(const LocalFile& f) {
  auto* db = drivers::SQLDB;
  return db->Exec("delete from oss_block_meta where blockHash in (" +
                      drivers::Placeholders(f.blockHashes.size()) + ")",
                  f.blockHashes)
             .ok() &&
         db->Exec("delete from oss_file_blocks where fileHash = ?", f.fileHash).ok() &&
         db->Exec("delete from oss_file_meta where fileHash = ?", f.fileHash).ok();
}

struct Figures {
  int latency;
  double upMiBs, upCurlMiBs, downMiBs, downCurlMiBs;       // curl: one stream (sink/source)
  double upCurlBlockMiBs, downCurlBlockMiBs;                // curl: block by block, same paths
  double upCurlParMiBs, downCurlParMiBs;                    // curl: the same, at the managers' width
  long upRss, upCurlRss, downRss, downCurlRss, upCurlParRss, downCurlParRss;
  long upRestRss, downRestRss;  // ours before the phase starts (the peak's base)
};

// A curl config that moves every block through the block server's own paths, one after the
// other on one connection.
std::string BlockConfig(const std::string& path, const std::string& base, const LocalFile& f, bool upload) {
  std::ofstream k(path);
  for (size_t i = 0; i < f.blockHashes.size(); ++i) {
    if (i) k << "next\n";
    if (upload) {
      k << "url = \"" << base << "/blockServer/upload\"\n";
      k << "form = \"blockHash=" << f.blockHashes[i] << "\"\n";
      k << "form = \"blockSize=" << kBlock << "\"\n";
      k << "form = \"compression=false\"\n";
      k << "form = \"block=@" << path.substr(0, path.size() - 5) << "." << i << ";filename=block\"\n";
    } else {
      k << "url = \"" << base << "/blockServer/block?blockHash=" << f.blockHashes[i] << "&compression=false\"\n";
    }
    k << "output = \"/dev/null\"\n";
    k << "silent\n";
  }
  return path;
}

bool RunOnce(const char* self, int latencyMs, size_t mib, Figures& fig) {
  fig.latency = latencyMs;
  Child server = StartServer(self, latencyMs);
  unsigned cloudPort = 0, ambryPort = 0;
  if (std::fscanf(server.fromChild, "%u %u", &cloudPort, &ambryPort) != 2) return false;
  std::string base = "http://127.0.0.1:" + std::to_string(cloudPort);
  config::CONFIGS.ZorvCloud.MetaServer = base;
  config::CONFIGS.ZorvCloud.BlockServer = base;
  config::CONFIGS.ZorvCloud.XToken = "bench";
  oss::Ambry store("127.0.0.1", static_cast<int>(ambryPort));
  oss::OSSClient = &store;

  char tmpl[] = "/tmp/bench-transfer-XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::string copyPath = tmpl;
  LocalFile f;
  if (!StoreLocal(mib, copyPath, f)) return false;
  const double bytesMiB = static_cast<double>(f.size) / (1024.0 * 1024.0);

  filesystem::UploadMgr up;
  up.Start();
  auto down = filesystem::NewDownloadMgr();

  // ---- upload ----
  ResetPeakRss();
  fig.upRestRss = StatusKiB("VmRSS:");
  auto t0 = Clock::now();
  auto model = filesystem::NewFileModel(f.fileHash, false);
  if (!model.ok()) return false;
  up.AddFile(*model);
  auto done = (*model)->Done->RecvFor(std::chrono::seconds(1200));
  double upSec = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done) {
    std::fprintf(stderr, "upload did not finish\n");
    return false;
  }
  Mark("upload", t0, Clock::now());
  fig.upMiBs = bytesMiB / upSec;
  fig.upRss = PeakRssKiB();
  CurlRun cu = RunCurl({"-s", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/octet-stream",
                        "-T", copyPath, base + "/bench/sink"});
  if (!cu.ok) return false;
  fig.upCurlMiBs = bytesMiB / cu.seconds;
  fig.upCurlRss = cu.maxRssKiB;
  // The same blocks again through the block server's upload path (the fake takes them anew).
  CurlRun cub = RunCurl({"-K", BlockConfig(copyPath + ".conf", base, f, true)});
  if (!cub.ok) return false;
  fig.upCurlBlockMiBs = bytesMiB / cub.seconds;
  CurlRun cup = RunCurl({"-s", "-Z", "--parallel-max", std::to_string(filesystem::kUploadBlockWorkers), "-K",
                         BlockConfig(copyPath + ".conf", base, f, true)});
  if (!cup.ok) return false;
  fig.upCurlParMiBs = bytesMiB / cup.seconds;
  fig.upCurlParRss = cup.maxRssKiB;
  model = utils::Result<filesystem::FileModelPtr>(utils::Status::Error("released"));

  // ---- download ----
  if (!ForgetLocal(f)) return false;
  ResetPeakRss();
  fig.downRestRss = StatusKiB("VmRSS:");
  t0 = Clock::now();
  filesystem::FileModels models;
  auto local = filesystem::FileModel{}.GetFileMeta();
  if (!local.ok()) return false;
  if (auto st = models.InitFileMetaDownloader(*local); !st.ok()) {
    std::fprintf(stderr, "discovery: %s\n", st.message().c_str());
    return false;
  }
  Mark("discovery", t0, Clock::now());
  for (auto& m : models.Models) down->AddFile(m);
  while (down->InProgress(f.fileHash)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double downSec = std::chrono::duration<double>(Clock::now() - t0).count();
  Mark("download", t0, Clock::now());
  fig.downMiBs = bytesMiB / downSec;
  fig.downRss = PeakRssKiB();
  auto stored = drivers::SQLDB->SelectInt("select count(*) from oss_file_blocks where fileHash = ?", f.fileHash);
  if (!stored.ok() || *stored != static_cast<int64_t>(f.blockHashes.size())) {
    std::fprintf(stderr, "download incomplete\n");
    return false;
  }
  models.Models.clear();
  CurlRun cd = RunCurl({"-s", "-o", "/dev/null", base + "/bench/source?size=" + std::to_string(f.size)});
  if (!cd.ok) return false;
  fig.downCurlMiBs = bytesMiB / cd.seconds;
  fig.downCurlRss = cd.maxRssKiB;
  CurlRun cdb = RunCurl({"-K", BlockConfig(copyPath + ".conf", base, f, false)});
  if (!cdb.ok) return false;
  fig.downCurlBlockMiBs = bytesMiB / cdb.seconds;
  CurlRun cdp = RunCurl({"-s", "-Z", "--parallel-max", std::to_string(kDownloadWidth), "-K",
                         BlockConfig(copyPath + ".conf", base, f, false)});
  if (!cdp.ok) return false;
  fig.downCurlParMiBs = bytesMiB / cdp.seconds;
  fig.downCurlParRss = cdp.maxRssKiB;

  down->Stop();
  up.Stop();
  oss::OSSClient = nullptr;
  std::remove(copyPath.c_str());
  std::remove((copyPath + ".conf").c_str());
  for (size_t i = 0; i < f.blockHashes.size(); ++i) std::remove((copyPath + "." + std::to_string(i)).c_str());
  StopServer(server);
  return true;
}


// Where one block's time goes: each step of the managers' block road, sequentially, for n
// blocks (printed with --probe).
void Probe(const char* self, size_t n) {
  Child server = StartServer(self, 0);
  unsigned cloudPort = 0, ambryPort = 0;
  if (std::fscanf(server.fromChild, "%u %u", &cloudPort, &ambryPort) != 2) return;
  std::string base = "http://127.0.0.1:" + std::to_string(cloudPort);
  config::CONFIGS.ZorvCloud.MetaServer = base;
  config::CONFIGS.ZorvCloud.BlockServer = base;
  oss::Ambry store("127.0.0.1", static_cast<int>(ambryPort));
  oss::OSSClient = &store;
  std::mt19937_64 rng(std::random_device{}());
  std::vector<block::Block> blocks;
  for (size_t i = 0; i < n; ++i) {
    std::string b(kBlock, '\0');
    for (size_t k = 0; k < kBlock; k += 8) {
      uint64_t v = rng();
      std::memcpy(&b[k], &v, 8);
    }
    blocks.push_back(std::move(block::NewOwnedBlock(std::move(b)).value()));
  }
  auto step = [&](const char* name, const std::function<void(block::Block&)>& fn) {
    auto t0 = Clock::now();
    for (auto& b : blocks) fn(b);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    std::printf("  %-28s %8.2f ms/block %8.1f MiB/s\n", name, ms, 4.0 * 1000.0 / ms);
  };
  step("CalcBlockHash", [](block::Block& b) { (void)utils::CalcBlockHash(b.Buffer); });
  step("SaveToOSS (store + row)", [](block::Block& b) { (void)b.SaveToOSS(); });
  step("GetBlockMeta", [](block::Block& b) { (void)b.GetBlockMeta(); });
  step("GetFromOss", [](block::Block& b) { (void)b.GetFromOss(); });
  step("IsUploaded", [](block::Block& b) { (void)b.IsUploaded(); });
  step("UploadToCloud", [](block::Block& b) { (void)b.UploadToCloud(false); });
  step("DownloadFromCloud", [](block::Block& b) { (void)b.DownloadFromCloud(false); });
  step("IsDownload", [](block::Block& b) { (void)b.IsDownload(); });
  step("progress upsert", [](block::Block& b) {
    (void)filesystem::MakeProgress<filesystem::FileDownloadProgress>(b.BlockHash, 4, 1, false).UpdateProcess();
  });
  {
    // The block list a finished 1 GiB download saves (256 rows), once.
    block::FileBlocks list;
    list.FileHash = "probe-list-" + std::to_string(std::random_device{}());
    for (int i = 0; i < 256; ++i) list.Add(i + 1, blocks[size_t(i) % blocks.size()].BlockHash);
    auto t0 = Clock::now();
    auto st = list.Save();
    std::printf("  %-28s %8.2f ms for 256 rows%s\n", "FileBlocks.Save",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), st.ok() ? "" : " (failed)");
    (void)drivers::SQLDB->Exec("delete from oss_file_blocks where fileHash = ?", list.FileHash);
  }
  // The same steps on 10 threads at once (the download pool's width).
  auto par = [&](const char* name, const std::function<void(block::Block&)>& fn) {
    auto t0 = Clock::now();
    std::atomic<size_t> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 10; ++t) {
      ts.emplace_back([&] {
        for (size_t i; (i = next++) < blocks.size();) {
          block::Block copy;
          copy.BlockHash = blocks[i].BlockHash;
          copy.BlockSize = blocks[i].BlockSize;
          copy.OssId = blocks[i].OssId;
          copy.Buffer = blocks[i].Buffer;
          fn(copy);
        }
      });
    }
    for (auto& t : ts) t.join();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    std::printf("  10 threads: %-16s %8.2f ms/block %8.1f MiB/s\n", name, ms, 4.0 * 1000.0 / ms);
  };
  par("CalcBlockHash", [](block::Block& b) { (void)utils::CalcBlockHash(b.Buffer); });
  par("DownloadFromCloud", [](block::Block& b) { (void)b.DownloadFromCloud(false); });
  par("PostFileBlock", [](block::Block& b) { (void)oss::OSSClient->PostFileBlock(b.Buffer); });
  par("GetFromOss", [](block::Block& b) { (void)b.GetFromOss(); });
  par("UploadToCloud", [](block::Block& b) { (void)b.UploadToCloud(false); });
  oss::OSSClient = nullptr;
  StopServer(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(std::atoi(argv[2]));
  size_t mib = 1024;
  std::vector<int> latencies = {0, 20};
  bool probe = false, one = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size-mib") == 0 && i + 1 < argc) {
      mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--latencies") == 0 && i + 1 < argc) {
      latencies.clear();
      std::stringstream ss(argv[++i]);
      std::string x;
      while (std::getline(ss, x, ',')) latencies.push_back(std::atoi(x.c_str()));
    } else if (std::strcmp(argv[i], "--probe") == 0) {
      probe = true;
    } else if (std::strcmp(argv[i], "--one") == 0) {
      one = true;  // one latency, rows only (run by the tool itself for each latency)
    }
  }
  signal(SIGPIPE, SIG_IGN);
  utils::Logger()->set_level(spdlog::level::warn);
  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.message().c_str());
    return 2;
  }
  drivers::SQLDB = db->get();
  if (probe) {
    std::printf("one block's steps, sequential (4 MiB blocks)\n");
    Probe(argv[0], 40);
  }
  if (!one) {
    std::printf("transfer of %zu MiB (4 MiB blocks) through the managers vs curl, same fake, same run\n", mib);
    std::printf("curl 1 = one stream of the whole file (POST /bench/sink, GET /bench/source);\n"
                "curl 2 = block by block through /blockServer/upload and /blockServer/block, one connection;\n"
                "curl 3 = the same block requests, %d uploads or %d downloads at once (curl -Z --parallel-max)\n",
                filesystem::kUploadBlockWorkers, kDownloadWidth);
    std::printf("%-8s %-9s %10s %11s %7s %11s %7s %11s %7s %12s %13s %7s %13s\n", "latency", "direction",
                "ours MiB/s", "curl1 MiB/s", "ratio1", "curl2 MiB/s", "ratio2", "curl3 MiB/s", "ratio3",
                "ours RSS MiB", "curl3 RSS MiB", "ratio", "ours at start");
    std::fflush(stdout);
    // Each latency in a process of its own, so that no figure carries what an earlier one left
    // in the heap (a peak RSS is measured from the phase's start, which would include it).
    for (int lat : latencies) {
      const std::string m = std::to_string(mib), l = std::to_string(lat);
      std::vector<char*> args = {argv[0], const_cast<char*>("--size-mib"), const_cast<char*>(m.c_str()),
                                 const_cast<char*>("--latencies"), const_cast<char*>(l.c_str()),
                                 const_cast<char*>("--one"), nullptr};
      pid_t pid;
      int st = 0;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, args.data(), environ) != 0 || waitpid(pid, &st, 0) != pid ||
          !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return 1;
    }
    return 0;
  }
  for (int lat : latencies) {
    Figures fig{};
    if (!RunOnce(argv[0], lat, mib, fig)) {
      std::fprintf(stderr, "run at %d ms failed\n", lat);
      return 1;
    }
    auto row = [&](const char* dir, double ours, double curl, double curlBlocks, double curlPar, long rss,
                   long curlRss, long rest) {
      std::printf("%-8s %-9s %10.1f %11.1f %7.2f %11.1f %7.2f %11.1f %7.2f %12.1f %13.1f %7.2f %13.1f\n",
                  (std::to_string(lat) + " ms").c_str(), dir, ours, curl, ours / curl, curlBlocks,
                  ours / curlBlocks, curlPar, ours / curlPar, rss / 1024.0, curlRss / 1024.0,
                  curlRss > 0 ? static_cast<double>(rss) / curlRss : 0.0, rest / 1024.0);
    };
    row("upload", fig.upMiBs, fig.upCurlMiBs, fig.upCurlBlockMiBs, fig.upCurlParMiBs, fig.upRss, fig.upCurlParRss, fig.upRestRss);
    row("download", fig.downMiBs, fig.downCurlMiBs, fig.downCurlBlockMiBs, fig.downCurlParMiBs, fig.downRss,
        fig.downCurlParRss, fig.downRestRss);
    std::fflush(stdout);
  }
  return 0;
}
