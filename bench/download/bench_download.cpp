// Load tool: four clients at once download one stored file of 200 MiB from loopback
//   - "ours":   POST /zorvfs/file/meta/file (the main server's chain and route: every block
//               checked first, then sent as it is read, each block completed once its hash
//               matched);
//   - "joined": the same work as the route did before, all blocks joined in memory, then sent;
//   - "nginx":  nginx serving the same bytes from a file (GET, sendfile);
//   - "relay":  nginx relaying the same bytes from the blob server, held there as one blob: the
//               two hops every road from the object store takes, without a block list, a check
//               or a second connection; what a road through the object store gets here.
// Rounds are interleaved; it prints the throughput of each with the load average; the ratio
// ours / nginx as the median of the rounds' ratios, which the goal reads (nginx's own rate moves
// up to fourfold between rounds, with how the four connections fall on its workers), and as the
// best of each; the same for ours / relay and relay / nginx; the machine's busy CPU time per GiB
// delivered; and the peak resident memory of this process over its idle level during each road
// (nginx runs apart).
//
//   bench_download [--mib N] [--clients N] [--rounds N]   (needs the ZORV_TEST_MYSQL_* variables)
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testutil.h"
#include "apps/storage/routers.h"
#include "apps/storage/storage.h"
#include "bench/benchsupport.h"
#include "config/config.h"
#include "cons/cons.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "filesystem/block/block.h"
#include "filesystem/meta/journal.h"
#include "testsupport/fake_ambry.h"
#include "testsupport/server_chain.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kBlock = size_t(block::kMaxBlockSize);
constexpr const char* kToken = "bench-download-token";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double StatusMiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return 0;
}
void ResetPeakRss() {
  malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

using benchsupport::LoadAverage;
using benchsupport::SyntheticFile;

// The route as it answered before: every block read and joined in memory, then one reply.
void JoinedDownload(web::Context& c) {
  meta::BizFileJournal entry;
  entry.FileId = c.FormValue("fileId");
  if (!entry.Get().ok()) return c.Status(400);
  block::FileBlocks fbs;
  fbs.FileHash = entry.FileHash;
  auto hashes = fbs.GetByFileHash();
  if (!hashes.ok()) return c.Status(400);
  std::string content;
  for (const auto& h : *hashes) {
    block::Block b;
    b.BlockHash = h;
    if (!b.GetBlockMeta().ok() || !b.GetFromOss().ok()) return c.Status(400);
    content += b.Buffer;
  }
  c.SetHeader("Content-Disposition", "attachment; filename=" + web::HeaderSafeName(entry.FileName));
  c.Data(200, "application/octet-stream", content);
}

// One client: sends `request` to 127.0.0.1:port and reads the whole reply, counting its bytes;
// `firstByte` gets the time from the send to the reply's first bytes.
uint64_t Fetch(uint16_t port, const std::string& request, double& firstByte) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const auto sent = Clock::now();
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buf(256 << 10);
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (got == 0) firstByte = Seconds(Clock::now() - sent);
    got += uint64_t(n);
  }
  ::close(fd);
  return got;
}

// Busy time of the whole machine so far (every process: the blob server, nginx and the clients
// count too), in seconds of one core.
double MachineBusySeconds() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, sys = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  f >> cpu >> user >> nice >> sys >> idle >> iowait >> irq >> softirq;
  return double(user + nice + sys + irq + softirq) / double(sysconf(_SC_CLK_TCK));
}

struct Result {
  double mibPerSec = 0, peakOverIdleMiB = 0;
  double cpuPerGiB = 0;  // seconds of one core the machine was busy for each GiB delivered
  double firstByteMs = 0;  // the slowest client's
  bool whole = true;
};

Result Round(int clients, uint16_t port, const std::string& request, uint64_t expectBody) {
  const double idle = StatusMiB("VmRSS:");
  ResetPeakRss();
  std::vector<std::thread> ts;
  std::atomic<uint64_t> total{0};
  std::atomic<bool> whole{true};
  std::vector<double> firstBytes(size_t(clients), 0);
  const double busy0 = MachineBusySeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      uint64_t n = Fetch(port, request, firstBytes[size_t(i)]);
      if (n < expectBody) whole = false;
      total += n;
    });
  for (auto& t : ts) t.join();
  Result r;
  r.firstByteMs = 1000 * *std::max_element(firstBytes.begin(), firstBytes.end());
  r.mibPerSec = double(total) / kMiB / Seconds(Clock::now() - t0);
  r.cpuPerGiB = (MachineBusySeconds() - busy0) / (double(total) / (kMiB * 1024));
  r.peakOverIdleMiB = StatusMiB("VmHWM:") - idle;
  r.whole = whole;
  return r;
}

uint16_t FreePort() { return static_cast<uint16_t>(testsupport::FreeLoopbackPort()); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 200;
  int clients = 4, rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::stoull(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
  }
  const uint64_t bytes = mib << 20;
  // Content of this run alone: blocks of an earlier run are recorded for a fake Ambry gone since.
  const uint64_t salt = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());

  // The fake Ambry holds the blocks in a child process (started before any thread of ours).
  benchsupport::AmbryChild ambryChild;
  const uint16_t ambryPort = ambryChild.Start(false);
  if (ambryPort == 0) return 1;

  // nginx serving the same bytes from a file.
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("bench-download-" + std::to_string(getpid()));
  std::filesystem::create_directories(work / "www");
  std::filesystem::create_directories(work / "logs");
  std::filesystem::permissions(work, std::filesystem::perms(0755));
  std::filesystem::permissions(work / "www", std::filesystem::perms(0755));
  {
    SyntheticFile src(bytes, salt);
    std::ofstream out(work / "www" / "file.bin", std::ios::binary);
    std::string buf(kBlock, '\0');
    for (;;) {
      auto n = src.Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      out.write(buf.data(), std::streamsize(*n));
    }
  }
  const uint16_t ngPort = FreePort();
  {
    std::ofstream conf(work / "nginx.conf");
    conf << "worker_processes " << clients << ";\npid " << (work / "nginx.pid").string()
         << ";\nerror_log " << (work / "logs/error.log").string()
         << ";\nevents { worker_connections 256; }\nhttp { access_log off; sendfile on; tcp_nopush on;\n"
         << "  server { listen 127.0.0.1:" << ngPort << "; root " << (work / "www").string() << ";\n"
         // The relay buffers in memory only (no spooling to disk) and reads ahead up to 8 MiB:
         // of the settings tried, the fastest (streaming unbuffered was slower by a fifth).
         << "    location /blob/ { proxy_pass http://127.0.0.1:" << ambryPort
         << "/; proxy_http_version 1.1; proxy_buffering on; proxy_max_temp_file_size 0; proxy_buffer_size 256k;\n"
         << "      proxy_buffers 32 256k; proxy_busy_buffers_size 1m; } } }\n";
  }
  pid_t nginx = fork();
  if (nginx == 0) {
    execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-c", (work / "nginx.conf").c_str(), "-g",
          "daemon off;", (char*)nullptr);
    _exit(127);
  }

  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.message().c_str());
    return 1;
  }
  drivers::SQLDB = db->release();
  oss::Ambry ambry("127.0.0.1", ambryPort);
  oss::OSSClient = &ambry;
  config::CONFIGS.AccessToken = kToken;
  storage::InitStorageMgr();

  SyntheticFile src(bytes, salt);
  auto hash = storage::STORAGEMGR->Put(storage::StorageFile(src, "bench"));
  if (!hash.ok()) {
    std::fprintf(stderr, "store failed: %s\n", hash.message().c_str());
    return 1;
  }
  // The same bytes as one blob, for the relay.
  std::string relayId;
  {
    std::ifstream in(work / "www" / "file.bin", std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto id = ambry.PostFileBlock(whole);
    if (!id.ok()) {
      std::fprintf(stderr, "blob for the relay failed: %s\n", id.message().c_str());
      return 1;
    }
    relayId = *id;
  }
  malloc_trim(0);
  meta::BizFileJournal entry;
  entry.New("file.bin", *hash, "bench", "/bench-download-" + std::to_string(getpid()) + "/");
  if (utils::Status s = entry.Insert(); !s.ok()) {
    std::fprintf(stderr, "journal entry failed: %s\n", s.message().c_str());
    return 1;
  }

  web::Router router;
  testsupport::UseServerChain(router, (work / "no-static").string());
  web::RouteGroup g = router.Group("/zorvfs");
  storage::StorageZorvFSRouters(g);
  router.POST("/bench/joined", JoinedDownload);
  web::Server server(router);
  if (!server.Start("127.0.0.1:0").ok()) return 1;

  const std::string body = "fileId=" + entry.FileId + "&token=" + kToken;
  auto post = [&](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string ours = post("/zorvfs/file/meta/file"), joined = post("/bench/joined");
  const std::string ng = "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string relay = "GET /blob/" + relayId + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nginx up

  std::printf("download bench: %d clients at once, a stored file of %llu MiB (%llu blocks), %d rounds\n", clients,
              (unsigned long long)mib, (unsigned long long)((bytes + kBlock - 1) / kBlock), rounds);
  (void)Round(1, server.Port(), ours, bytes);  // warm-up (connections, page cache)
  (void)Round(1, ngPort, ng, bytes);
  double oursBest = 0, ngBest = 0, joinedBest = 0, relayBest = 0, oursPeak = 0, joinedPeak = 0;
  bool whole = true;
  // ours / nginx, ours / relay and relay / nginx of each round (the roads ran one after the other)
  std::vector<double> ratios, relayRatios, hopRatios;
  for (int r = 0; r < rounds; ++r) {
    Result o = Round(clients, server.Port(), ours, bytes);
    Result n = Round(clients, ngPort, ng, bytes);
    Result j = Round(clients, server.Port(), joined, bytes);
    Result y = Round(clients, ngPort, relay, bytes);
    whole = whole && o.whole && n.whole && j.whole && y.whole;
    std::printf("round %d: ours %.0f MiB/s (peak RSS +%.0f MiB, first byte after %.1f ms, %.2f CPU s/GiB), nginx "
                "%.0f MiB/s (%.1f ms, %.2f CPU s/GiB), joined %.0f MiB/s (peak RSS +%.0f MiB), relay %.0f MiB/s (%.2f CPU "
                "s/GiB); ours / nginx %.2f, ours / relay %.2f; load %s\n",
                r + 1, o.mibPerSec, o.peakOverIdleMiB, o.firstByteMs, o.cpuPerGiB, n.mibPerSec, n.firstByteMs,
                n.cpuPerGiB, j.mibPerSec, j.peakOverIdleMiB, y.mibPerSec, y.cpuPerGiB, o.mibPerSec / n.mibPerSec,
                o.mibPerSec / y.mibPerSec, LoadAverage().c_str());
    ratios.push_back(o.mibPerSec / n.mibPerSec);
    relayRatios.push_back(o.mibPerSec / y.mibPerSec);
    hopRatios.push_back(y.mibPerSec / n.mibPerSec);
    relayBest = std::max(relayBest, y.mibPerSec);
    oursBest = std::max(oursBest, o.mibPerSec);
    ngBest = std::max(ngBest, n.mibPerSec);
    joinedBest = std::max(joinedBest, j.mibPerSec);
    oursPeak = std::max(oursPeak, o.peakOverIdleMiB);
    joinedPeak = std::max(joinedPeak, j.peakOverIdleMiB);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("ours / nginx: median of the rounds %.2f (goal >= 0.5), best of each %.2f; ours / relay: median %.2f, "
              "best %.2f; relay / nginx: median %.2f, best %.2f; ours / joined (best) %.2f; peak RSS over idle: ours "
              "%.0f MiB (goal < 64), joined %.0f MiB%s\n",
              median(ratios), oursBest / ngBest, median(relayRatios), oursBest / relayBest, median(hopRatios),
              relayBest / ngBest, oursBest / joinedBest, oursPeak, joinedPeak, whole ? "" : "; SOME REPLIES WERE CUT");

  server.Stop();
  (void)entry.Delete();
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  ambryChild.Stop();
  std::filesystem::remove_all(work);
  return whole ? 0 : 1;
}
