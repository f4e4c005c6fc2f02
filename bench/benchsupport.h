// What the file-store load tools share: the content they store and read back, and the fake
// Ambry they store it in, run in a child process so that its buffers do not count in the
// tool's own memory.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "filesystem/block/block.h"
#include "testsupport/fake_ambry.h"
#include "utils/files.h"

namespace benchsupport {

// The 1-minute load average: figures of a shared machine move with it.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "?" : one;
}

// A file of `total` bytes given in reads of at most 4 MiB, every block distinct (a random base
// block with the block number and a run salt written over its first 16 bytes), nothing held
// beyond the base block.
class SyntheticFile : public utils::Reader {
 public:
  static constexpr size_t kBlock = size_t(block::kMaxBlockSize);

  SyntheticFile(uint64_t total, uint64_t salt) : left_(total), salt_(salt), base_(kBlock, '\0') {
    std::mt19937_64 rng(salt);
    for (size_t i = 0; i < kBlock; i += 8) {
      uint64_t v = rng();
      std::memcpy(&base_[i], &v, 8);
    }
  }
  utils::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = size_t(std::min<uint64_t>(std::min(n, kBlock), left_));
    if (k == 0) return size_t(0);
    std::memcpy(buf, base_.data(), k);
    uint64_t tag[2] = {seq_++, salt_};
    std::memcpy(buf, tag, std::min(k, sizeof tag));
    left_ -= k;
    return k;
  }

 private:
  uint64_t left_, salt_, seq_ = 0;
  std::string base_;
};

// A fake Ambry in a child process. Start it before the tool starts any thread (fork).
class AmbryChild {
 public:
  // The port, or 0 when the child did not start. `discardContent`: blobs are taken and dropped.
  uint16_t Start(bool discardContent) {
    int portPipe[2], lifePipe[2];
    if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      close(portPipe[0]);
      close(lifePipe[1]);
      testsupport::FakeAmbry ambry;
      ambry.SetDiscardContent(discardContent);
      ambry.SetRecordBodies(false);
      if (!ambry.Start().ok()) _exit(2);
      uint16_t port = ambry.Port();
      if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(3);
      char c;
      while (read(lifePipe[0], &c, 1) > 0) {
      }
      ambry.Stop();
      _exit(0);
    }
    close(portPipe[1]);
    close(lifePipe[0]);
    life_ = lifePipe[1];
    uint16_t port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) port = 0;
    close(portPipe[0]);
    return port;
  }
  // Ends the child (it stops once its end of the pipe closes) and waits for it.
  void Stop() {
    if (life_ >= 0) close(life_);
    life_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int life_ = -1;
};

}  // namespace benchsupport
