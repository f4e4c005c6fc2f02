// Load tool: stores a 1 GiB file as blocks against a fake Ambry (in a child process, so its
// buffers do not count in our memory) and the test MariaDB, and compares the store rate with
// the rate of hashing 4 MiB blocks on one core (CalcBlockHash, measured in the same run).
//
//   bench_filestore [--mib N] [--workers 4,8]    (needs the ZORV_TEST_MYSQL_* variables)
//
// Three roads are measured:
//   product    - the storage manager's own path (STORAGEMGR->Put, what every upload takes);
//   pipelined  - block::StoreStream: the running file hash on the reading thread, the block
//                hashes and the object-store/row writes on W workers;
//   sequential - the storage manager's former loop (the baseline): FileHash.Update (file and block hash),
//                NewFileBlock (hash check), SaveToOSS, one block after the other.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/storage/storage.h"
#include "bench/benchsupport.h"
#include "drivers/oss/ambry.h"
#include "drivers/oss/oss.h"
#include "drivers/testenv.h"
#include "filesystem/block/block.h"
#include "filesystem/block/store.h"
#include "filesystem/meta/file_meta.h"
#include "testsupport/fake_ambry.h"
#include "utils/hash.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kBlock = size_t(block::kMaxBlockSize);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory since the last reset, in MiB (VmHWM; reset through clear_refs).
double PeakRssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}
void ResetPeakRss() {
  malloc_trim(0);  // what an earlier run freed goes back first
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double RssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

using benchsupport::LoadAverage;
using benchsupport::SyntheticFile;

// Forwards to the real store and adds up the time spent in store calls.
class TimedStore : public oss::Storage {
 public:
  explicit TimedStore(oss::Storage* s) : s_(s) {}
  std::atomic<int64_t> postNs{0};
  utils::Status Delete(const std::string& id) override { return s_->Delete(id); }
  utils::Result<std::string> GetFile(const std::string& id) override { return s_->GetFile(id); }
  utils::Result<oss::OssMeta> GetFileInfo(const std::string& id) override { return s_->GetFileInfo(id); }
  utils::Result<oss::UserMeta> GetFileUserMeta(const std::string& id) override { return s_->GetFileUserMeta(id); }
  bool HealthCheck() override { return s_->HealthCheck(); }
  utils::Result<std::string> PostFile(std::shared_ptr<utils::Reader> f, const std::any& e) override {
    return s_->PostFile(std::move(f), e);
  }
  utils::Result<std::string> PostFileBlock(std::string_view b, const std::any& e) override {
    auto t = Clock::now();
    auto r = s_->PostFileBlock(b, e);
    postNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
    return r;
  }

 private:
  oss::Storage* s_;
};

struct Run {
  double seconds = 0, peakMiB = 0;
  int64_t blocks = 0;
  utils::Status st;
};

utils::Status InsertMeta(const std::string& fileHash, int64_t size, int64_t blocks) {
  meta::OssFileMeta m{fileHash, size, "application/octet-stream", "bench", int64_t(time(nullptr)), blocks};
  return m.Insert();
}

Run Pipelined(uint64_t bytes, int workers, uint64_t salt) {
  Run r;
  SyntheticFile src(bytes, salt);
  ResetPeakRss();
  auto t0 = Clock::now();
  block::StoreOptions o;
  o.workers = workers;
  auto stored = block::StoreStream(src, o);
  if (stored.ok()) r.st = InsertMeta(stored->FileHash, stored->Size, int64_t(stored->BlockHashes.size()));
  else r.st = stored.status();
  r.seconds = Seconds(Clock::now() - t0);
  r.peakMiB = PeakRssMiB();
  if (stored.ok()) r.blocks = int64_t(stored->BlockHashes.size());
  return r;
}

Run Product(uint64_t bytes, uint64_t salt) {
  Run r;
  SyntheticFile src(bytes, salt);
  ResetPeakRss();
  auto t0 = Clock::now();
  auto h = storage::STORAGEMGR->Put(storage::StorageFile(src, "bench"));
  r.seconds = Seconds(Clock::now() - t0);
  r.peakMiB = PeakRssMiB();
  if (!h.ok()) r.st = h.status();
  r.blocks = int64_t((bytes + kBlock - 1) / kBlock);
  return r;
}

struct SeqTimes {
  double hash = 0, check = 0, save = 0, read = 0;
};

Run Sequential(uint64_t bytes, uint64_t salt, SeqTimes& t) {
  Run r;
  SyntheticFile src(bytes, salt);
  ResetPeakRss();
  auto t0 = Clock::now();
  std::string buf(kBlock, '\0');
  utils::FileHash fh;
  block::FileBlocks list;
  int64_t count = 0, size = 0;
  for (;;) {
    auto a = Clock::now();
    auto n = src.Read(buf.data(), buf.size());
    auto b = Clock::now();
    t.read += Seconds(b - a);
    if (!n.ok()) {
      r.st = n.status();
      return r;
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    std::string h = fh.Update(piece);
    auto c = Clock::now();
    t.hash += Seconds(c - b);
    auto blk = block::NewFileBlock(h, int64_t(*n), piece);
    auto d = Clock::now();
    t.check += Seconds(d - c);
    if (!blk.ok()) {
      r.st = blk.status();
      return r;
    }
    if (utils::Status s = blk->SaveToOSS(); !s.ok()) {
      r.st = s;
      return r;
    }
    t.save += Seconds(Clock::now() - d);
    ++count;
    list.Add(count, h);
    size += int64_t(*n);
  }
  list.FileHash = fh.Sum();
  for (auto& b : list.BlockList) b->FileHash = list.FileHash;
  r.st = list.Save();
  if (r.st.ok()) r.st = InsertMeta(list.FileHash, size, count);
  r.seconds = Seconds(Clock::now() - t0);
  r.peakMiB = PeakRssMiB();
  r.blocks = count;
  return r;
}

// One core hashing 4 MiB blocks (the block-hash benchmark's measure).
double HashRateMiB(double minSeconds) {
  std::string b(kBlock, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kBlock; i += 8) {
    uint64_t v = rng();
    std::memcpy(&b[i], &v, 8);
  }
  auto t0 = Clock::now();
  int64_t n = 0;
  while (Seconds(Clock::now() - t0) < minSeconds) {
    std::string h = utils::CalcBlockHash(b);
    if (h.empty()) std::abort();
    ++n;
  }
  return double(n) * double(kBlock) / kMiB / Seconds(Clock::now() - t0);
}

// FileHash.Write alone over the synthetic file: the reading thread's share of the pipeline.
double FileHashRateMiB(uint64_t bytes) {
  SyntheticFile src(bytes, 99);
  std::string buf(kBlock, '\0');
  utils::FileHash fh;
  auto t0 = Clock::now();
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    fh.Write(std::string_view(buf.data(), *n));
  }
  (void)fh.Sum();
  return double(bytes) / kMiB / Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  std::vector<int> workerCounts = {4, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) {
      mib = std::stoull(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--workers")) {  // "4" or "2,4,8"
      workerCounts.clear();
      std::string list = argv[i + 1];
      for (size_t pos = 0; pos <= list.size();) {
        size_t comma = list.find(',', pos);
        workerCounts.push_back(std::stoi(list.substr(pos, comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    }
  }
  const uint64_t bytes = mib << 20;

  // The fake Ambry lives in a child process (started before any thread of ours).
  benchsupport::AmbryChild ambryChild;
  const uint16_t port = ambryChild.Start(true);
  if (port == 0) {
    std::fprintf(stderr, "fake Ambry did not start\n");
    return 1;
  }

  auto db = drivers::OpenTestSqlDb();
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.message().c_str());
    return 1;
  }
  drivers::SQLDB = db->release();
  oss::Ambry ambry("127.0.0.1", port);
  TimedStore timed(&ambry);
  oss::OSSClient = &timed;

  std::printf("filestore bench: %llu MiB in 4 MiB blocks, fake Ambry (child process) on port %u, test MariaDB\n",
              (unsigned long long)mib, unsigned(port));
  const double hash = HashRateMiB(3.0);
  const double fileHash = FileHashRateMiB(512ull << 20);
  std::printf("block hash, one core (CalcBlockHash, 4 MiB): %.0f MiB/s; load %s\n", hash, LoadAverage().c_str());
  std::printf("running file hash + reading (FileHash.Write): %.0f MiB/s\n", fileHash);
  const double idle = RssMiB();
  std::printf("resident before the stores: %.0f MiB\n", idle);

  uint64_t salt = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  storage::InitStorageMgr();
  Run prod = Product(bytes, salt++);
  if (!prod.st.ok()) {
    std::fprintf(stderr, "storage manager store failed: %s\n", prod.st.message().c_str());
    return 1;
  }
  const double prodRate = double(bytes) / kMiB / prod.seconds;
  std::printf("product (StorageMgr::Put, %d workers): %.2f s, %.0f MiB/s, peak RSS %.0f MiB; ratio to one core's "
              "block hash %.2f (goal >= 0.7); load %s\n",
              storage::kStoreWorkers, prod.seconds, prodRate, prod.peakMiB, prodRate / hash, LoadAverage().c_str());
  for (int workers : workerCounts) {
    timed.postNs = 0;
    Run p = Pipelined(bytes, workers, salt++);
    if (!p.st.ok()) {
      std::fprintf(stderr, "pipelined store failed: %s\n", p.st.message().c_str());
      return 1;
    }
    const double pRate = double(bytes) / kMiB / p.seconds;
    const double pPost = double(timed.postNs.load()) / 1e9;
    std::printf("pipelined (%d workers): %.2f s, %.0f MiB/s, %lld blocks, peak RSS %.0f MiB; ratio to one core's "
                "block hash %.2f (goal >= 0.7)\n",
                workers, p.seconds, pRate, (long long)p.blocks, p.peakMiB, pRate / hash);
    std::printf("  object-store posts: %.2f s summed over workers (%.1f ms per block)\n", pPost,
                1000 * pPost / double(p.blocks));
  }

  timed.postNs = 0;
  SeqTimes t;
  Run s = Sequential(bytes, salt, t);
  if (!s.st.ok()) {
    std::fprintf(stderr, "sequential store failed: %s\n", s.st.message().c_str());
    return 1;
  }
  const double sRate = double(bytes) / kMiB / s.seconds;
  const double sPost = double(timed.postNs.load()) / 1e9;
  std::printf("sequential (storage manager loop): %.2f s, %.0f MiB/s, peak RSS %.0f MiB; ratio %.2f\n", s.seconds,
              sRate, s.peakMiB, sRate / hash);
  std::printf("  where the time goes: read %.2f s, FileHash.Update (file + block hash) %.2f s, NewFileBlock check "
              "%.2f s, SaveToOSS %.2f s (of which object-store posts %.2f s, rows %.2f s), list + metadata %.2f s\n",
              t.read, t.hash, t.check, t.save, sPost, t.save - sPost,
              s.seconds - t.read - t.hash - t.check - t.save);
  std::printf("product over sequential (same run): %.2f\n", prodRate / sRate);

  ambryChild.Stop();
  return 0;
}
