// Storing a byte stream as blocks with the hashing and the object-store writes spread over a
// few workers, so that a large file is stored at about the speed of its one running file hash.
// Block boundaries follow the reads, as for the storage manager: one read of at most 4 MiB is
// one block, and the caller's stream decides them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/files.h"
#include "utils/status.h"

namespace block {

struct StoreOptions {
  int workers = 4;            // blocks hashed and stored at once (each holds one block)
  int64_t firstIndex = 1;     // index of the first block place
  bool saveBlockList = true;  // write the file's block list (FileBlocks::Save) at the end
};

struct StoredContent {
  std::string FileHash;
  int64_t Size = 0;
  std::vector<std::string> BlockHashes;  // in block order
  std::string Head;                      // the bytes of the first read (at most 512), for sniffing
};

// Reads `src` to its end, stores every block once (Block::SaveToOSS) and, unless told not to,
// the block list under the file hash with indexes from firstIndex. An empty stream fails with
// "invalid file blocks" (nothing to list), as the storage manager does. The first failure ends
// the store; blocks already stored stay, as they would for a later store of the same content.
utils::Result<StoredContent> StoreStream(utils::Reader& src, const StoreOptions& opts = {});

}  // namespace block
