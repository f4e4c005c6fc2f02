// Reading a stored file back, block by block. Every place of the file's block list is checked
// first (its row in oss_block_meta and its blob in the object store), so that a file with a
// missing block fails before the first byte goes anywhere; the blocks are then read in index
// order, each checked against its block hash. The file is never held whole: a
// download streams it, an app package is assembled into a file on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace block {

// One place of a stored file, as checked by StoredFile::Open.
struct StoredBlock {
  int64_t BlockIndex = 0;
  std::string BlockHash;
  int64_t BlockSize = 0;  // from oss_block_meta
  std::string OssId;      // the blob in the object store
};

class StoredFile {
 public:
  // Receives the content in order (whole blocks from Stream, pieces from StreamAsRead); an
  // error stops the reading and is returned as it is.
  using Sink = std::function<utils::Status(std::string_view bytes)>;

  // The file of `fileHash` (a journal entry's FileHash): its block list in ascending block
  // index, each place checked: a row in oss_block_meta (else that error, or "block <hash> of
  // file <hash> has no row in oss_block_meta") and a blob of the row's size in the object store
  // (else "get stream buffer from oss error, ossId <id>."). A file without block rows gives an
  // empty StoredFile (size 0). Nothing of the content is read yet.
  static utils::Result<StoredFile> Open(std::string_view fileHash);

  const std::string& FileHash() const { return fileHash_; }
  const std::vector<StoredBlock>& Blocks() const { return blocks_; }
  // Bytes of the whole file: the sum of the block sizes.
  int64_t Size() const { return size_; }

  // Hands every block to `sink`, in order, each whole and checked. Blocks are read and checked
  // on helper tasks, kRooms at a time into kRooms rooms: while the sink takes one block the
  // next ones are being read, and the room the sink gives back starts on a later block; so at
  // most kRooms blocks are in memory. A block whose blob cannot be read ("get stream buffer
  // from oss error, ossId <id>.") or whose bytes do not hash to its block hash or size
  // ("block <hash> of file <hash> is damaged in the object store") ends the reading with that
  // error; so does the sink's first error. Blocks before the failure have been handed over already.
  utils::Status Stream(const Sink& sink) const;

  // As Stream, but the content goes to `sink` in pieces as it arrives from the object store,
  // while its hash is computed beside it: a download sends a block while it is still being
  // received instead of after its check. What makes a block whole is held back until its hash
  // is confirmed: the first block entirely (a damaged first block fails before any byte, as
  // with Stream), every later one its last kHeldBack bytes. So when a block turns out damaged
  // the sink has had the sound blocks before it and at most the damaged block's bytes short of
  // its last kHeldBack, never the block complete; the caller cuts what it was sending.
  utils::Status StreamAsRead(const Sink& sink) const;
  static constexpr size_t kHeldBack = size_t(64) << 10;
  static constexpr size_t kRooms = 3;

  // The whole file assembled into a new file in `folder` (a private temporary name starting
  // with "zorv-file-"), which the caller owns and removes; its path. On failure no file is
  // left behind.
  utils::Result<std::string> AssembleInto(const std::string& folder) const;

 private:
  utils::Status Deliver(const Sink& sink, bool asRead) const;

  std::string fileHash_;
  std::vector<StoredBlock> blocks_;
  int64_t size_ = 0;
};

}  // namespace block
