#include "filesystem/block/store.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "filesystem/block/block.h"
#include "utils/chan.h"
#include "utils/hash.h"

namespace block {

namespace {
struct Job {
  size_t place;
  std::string bytes;
};
}  // namespace

utils::Result<StoredContent> StoreStream(utils::Reader& src, const StoreOptions& opts) {
  const int workers = std::max(1, opts.workers);
  StoredContent out;
  // The running file hash in two lanes (SHA-1 here, SHA-256 beside it); each block is hashed
  // on its own once, by the worker that stores it.
  utils::TwoLaneFileHash fileHash;
  utils::Chan<Job> jobs{static_cast<size_t>(workers)};
  // Block buffers go back to the reader once stored: fresh 4 MiB buffers per read cost page
  // faults that the reading thread (the pipeline's one sequential stage) would pay.
  utils::Chan<std::string> spare{static_cast<size_t>(2 * workers + 1)};
  std::mutex mu;
  std::vector<std::string> hashes;
  std::optional<std::pair<size_t, utils::Status>> firstErr;  // lowest failing place wins
  std::atomic<bool> failed{false};

  auto fail = [&](size_t place, utils::Status s) {
    std::lock_guard l(mu);
    if (!firstErr || place < firstErr->first) firstErr = {place, std::move(s)};
    failed = true;
  };

  std::vector<std::thread> pool;
  for (int i = 0; i < workers; ++i)
    pool.emplace_back([&] {
      while (auto job = jobs.Recv()) {
        if (failed) {  // drain: the bytes go once the running hash is done with them
          fileHash.WaitTaken(job->place);
          continue;
        }
        auto b = std::make_optional<Block>();
        b->BlockHash = utils::CalcBlockHash(job->bytes);
        b->BlockSize = static_cast<int64_t>(job->bytes.size());
        fileHash.WaitTaken(job->place);
        b->Buffer = std::move(job->bytes);
        if (utils::Status s = b->SaveToOSS(); !s.ok()) {
          fail(job->place, s);
          continue;
        }
        {
          std::lock_guard l(mu);
          hashes[job->place] = std::move(b->BlockHash);
        }
        spare.TrySend(std::move(b->Buffer));
      }
    });

  utils::Status readErr;
  for (size_t place = 0; !failed; ++place) {
    std::string buf;
    if (auto reused = spare.TryRecv()) buf = std::move(*reused);
    buf.resize(size_t(kMaxBlockSize));
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok()) {
      readErr = n.status();
      break;
    }
    if (*n == 0) break;
    buf.resize(*n);
    if (place == 0) out.Head.assign(buf, 0, std::min<size_t>(buf.size(), 512));
    const size_t hashed = fileHash.Add(buf);  // == place
    out.Size += int64_t(buf.size());
    {
      std::lock_guard l(mu);
      hashes.emplace_back();
    }
    const char* at = buf.data();
    Job job{hashed, std::move(buf)};
    // The helper lane reads the bytes where they were added; a move that copied them (never for
    // a buffer of 4 MiB capacity) must wait until the lane is done with the old place.
    if (job.bytes.data() != at) fileHash.WaitTaken(hashed);
    jobs.Send(std::move(job));
  }
  jobs.Close();
  for (auto& t : pool) t.join();
  if (!readErr.ok()) return readErr;
  if (firstErr) return firstErr->second;

  out.FileHash = fileHash.Sum();
  out.BlockHashes = std::move(hashes);
  if (opts.saveBlockList) {
    FileBlocks list;
    list.FileHash = out.FileHash;
    for (size_t i = 0; i < out.BlockHashes.size(); ++i) list.Add(opts.firstIndex + int64_t(i), out.BlockHashes[i]);
    if (utils::Status s = list.Save(); !s.ok()) return s;
  }
  return out;
}

}  // namespace block
