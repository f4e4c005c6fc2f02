// Load tool for the lecture library's downloads: four concurrent downloads of one stored file
// (200 MiB by default) through "/storage/lecture/videoDownload", streamed block by block,
// against a baseline route in the same process that assembles the same file in memory
// first and then sends it. Rounds alternate between the two.
//
//   bench_library [--size-mib N] [--clients N] [--rounds N]
//
// The blobs live in an ambry-local process of their own, the clients are curl processes, so
// the resident sizes compared are those of the serving side alone: this process's peak
// (reset before each round) over its idle size. The database comes from ZORV_TEST_MYSQL_*
// (run it through bench/library/run-bench.sh, which starts the test servers).
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/ready/routes.h"
#include "apps/storage/storage.h"
#include "config/config.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "filesystem/block/reader.h"
#include "filesystem/meta/journal.h"
#include "testsupport/testutil.h"
#include "utils/log.h"
#include "web/context.h"
#include "web/middleware.h"
#include "web/server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Pseudo-random content of a given size, made as it is read.
class RandomReader : public utils::Reader {
 public:
  RandomReader(uint64_t size, uint64_t seed) : left_(size), rng_(seed) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
    for (size_t i = 0; i + 8 <= k; i += 8) {
      uint64_t v = rng_();
      std::memcpy(buf + i, &v, 8);
    }
    for (size_t i = k - k % 8; i < k; ++i) buf[i] = static_cast<char>(rng_());
    left_ -= k;
    return k;
  }

 private:
  uint64_t left_;
  std::mt19937_64 rng_;
};

int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

struct Round {
  double seconds = 0;
  int64_t peakOverIdleKiB = 0;
  bool ok = true;
};

// `clients` curl processes fetch `url` at once; this process's peak resident size over idle.
Round Download(const std::string& url, int clients) {
  malloc_trim(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t idle = StatusKiB("VmRSS:");
  ResetPeak();
  auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < clients; ++i)
    pids.push_back(Spawn({"curl", "-sS", "-f", "-o", "/dev/null", url}));
  Round r;
  for (pid_t p : pids) {
    int st = 0;
    if (p < 0 || waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0) r.ok = false;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peakOverIdleKiB = StatusKiB("VmHWM:") - idle;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMiB = 200;
  int clients = 4, rounds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--clients") clients = std::atoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  const uint64_t size = sizeMiB << 20;
  utils::Logger()->set_level(spdlog::level::warn);

  // The blob store in a process of its own.
  testsupport::ScratchDir blobs("zorv_bench_library_");
  const int ambryPort = testsupport::FreeLoopbackPort();
  const char* self = argv[0];
  std::string ambryBin = std::string(self);
  ambryBin = ambryBin.substr(0, ambryBin.rfind("/bench/")) + "/tools/ambry-local/ambry-local";
  pid_t ambry = Spawn({ambryBin, "--port", std::to_string(ambryPort), "--dir", blobs.path()});
  if (ambry < 0) {
    std::fprintf(stderr, "cannot start %s\n", ambryBin.c_str());
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  oss::Ambry store("127.0.0.1", ambryPort);
  oss::OSSClient = &store;

  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s (run bench/library/run-bench.sh)\n", db.message().c_str());
    kill(ambry, SIGTERM);
    return 2;
  }
  drivers::SQLDB = db->get();
  storage::InitStorageMgr();

  // One stored file with a journal entry, as a lecture's video is.
  const std::string name = "bench-library-" + std::to_string(getpid()) + ".mp4";
  RandomReader content(size, static_cast<uint64_t>(getpid()));
  auto hash = storage::STORAGEMGR->Put(storage::StorageFile(content, "01"));
  if (!hash.ok()) {
    std::fprintf(stderr, "store: %s\n", hash.message().c_str());
    kill(ambry, SIGTERM);
    return 2;
  }
  meta::BizFileJournal entry;
  entry.New(name, *hash, "01", "/root/lecture");
  if (utils::Status st = storage::STORAGEMGR->Create(entry); !st.ok()) {
    std::fprintf(stderr, "journal: %s\n", st.message().c_str());
    kill(ambry, SIGTERM);
    return 2;
  }

  config::CONFIGS.AccessToken = "bench-token";
  web::Router router;
  router.Use(web::HeaderMiddleware());
  web::RouteGroup g = router.Group("/storage");
  ready::StorageRouters(g);
  // The baseline: the same blocks, read and checked by the same reader, assembled in memory
  // before the reply, as the library did before it streamed.
  router.GET("/bench/assembled", [&](web::Context& c) {
    auto f = block::StoredFile::Open(*hash);
    if (!f.ok()) {
      c.Status(500);
      return;
    }
    std::string all;
    utils::Status st = f->Stream([&](std::string_view b) {
      all.append(b);
      return utils::OkStatus();
    });
    if (!st.ok()) {
      c.Status(500);
      return;
    }
    c.SetHeader("Content-Disposition", "attachment; filename=" + name);
    c.Data(200, "application/octet-stream", all);
  });
  web::Server server(router);
  if (!server.Start("127.0.0.1:0").ok()) return 2;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string streamed = base + "/storage/lecture/videoDownload?token=bench-token&videoName=" + name;
  const std::string assembled = base + "/bench/assembled";

  std::printf("%d concurrent downloads of %llu MiB, %d rounds each, alternating\n", clients,
              static_cast<unsigned long long>(sizeMiB), rounds);
  double tS = 0, tA = 0;
  int64_t pS = 0, pA = 0;
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    Round s = Download(streamed, clients);
    Round a = Download(assembled, clients);
    ok = ok && s.ok && a.ok;
    std::printf("round %d: streamed %.2f s, peak over idle %lld KiB | assembled %.2f s, peak over idle %lld KiB\n",
                i + 1, s.seconds, static_cast<long long>(s.peakOverIdleKiB), a.seconds,
                static_cast<long long>(a.peakOverIdleKiB));
    tS += s.seconds;
    tA += a.seconds;
    pS = std::max(pS, s.peakOverIdleKiB);
    pA = std::max(pA, a.peakOverIdleKiB);
  }
  std::printf("streamed peak over idle: %.1f MiB (goal < 64 MiB); assembled: %.1f MiB; ratio %.3f\n", pS / 1024.0,
              pA / 1024.0, pA > 0 ? static_cast<double>(pS) / static_cast<double>(pA) : 0.0);
  std::printf("time streamed / assembled: %.3f\n", tA > 0 ? tS / tA : 0.0);
  if (!ok) std::printf("some download failed\n");

  server.Stop();
  drivers::SQLDB->Exec("delete from biz_file_journal where fileName = ?", name);
  kill(ambry, SIGTERM);
  waitpid(ambry, nullptr, 0);
  return ok ? 0 : 1;
}
