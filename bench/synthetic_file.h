// The content the file-store load tools store and read back: a file of `total` bytes given in
// reads of at most 4 MiB, every block distinct (a random base block with the block number and
// a run salt written over its first 16 bytes), nothing held beyond the base block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "filesystem/block/block.h"
#include "utils/files.h"

namespace benchsupport {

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

}  // namespace benchsupport
