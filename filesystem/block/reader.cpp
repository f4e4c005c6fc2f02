#include "filesystem/block/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "drivers/oss/oss.h"
#include "drivers/sqldb.h"
#include "filesystem/block/block.h"
#include "utils/hash.h"

namespace block {

namespace {

utils::Result<oss::Storage*> Store() {
  if (!oss::OSSClient) return utils::Status::Error("object store is not set up");
  return oss::OSSClient;
}

utils::Status BlobFailure(const StoredBlock& b) {
  return utils::Status::Errorf("get stream buffer from oss error, ossId {}.", b.OssId);
}

utils::Status Damaged(const StoredBlock& b, const std::string& fileHash) {
  return utils::Status::Errorf("block {} of file {} is damaged in the object store", b.BlockHash, fileHash);
}

// The checked bytes of one block, received into `room` (whose storage is reused from block to
// block, so that a download does not fault in fresh pages for every block). The block hash is
// computed while the bytes arrive, both digests on helpers that follow them (TwoLaneHash), so
// the receiving thread only lands the bytes and the check ends shortly after the last one
// instead of both digests after the whole block. On failure the content of `room` is undefined.
utils::Status ReadBlockInto(const StoredBlock& b, const std::string& fileHash, std::string& room) {
  auto store = Store();
  if (!store.ok()) return store.status();
  // No block is larger than kMaxBlockSize: a row saying otherwise never gets its room made.
  if (b.BlockSize < 0 || b.BlockSize > kMaxBlockSize) return Damaged(b, fileHash);
  // The whole room is made before the first byte: the hash's helper lane reads the bytes where
  // they landed, so they must never move.
  room.resize(static_cast<size_t>(b.BlockSize));
  size_t have = 0;
  bool tooLong = false;
  std::string hash;
  {
    utils::TwoLaneHash h(room.data(), /*sha1Follows=*/true);
    utils::Status got = (*store)->GetFileTo(b.OssId, [&](std::string_view piece) {
      if (piece.size() > room.size() - have) {
        tooLong = true;
        return utils::Status::Error("blob longer than its block");
      }
      std::memcpy(room.data() + have, piece.data(), piece.size());
      h.Add(std::string_view(room.data() + have, piece.size()));
      have += piece.size();
      return utils::OkStatus();
    });
    if (!got.ok() && !tooLong) return BlobFailure(b);
    hash = h.Sum();
  }
  if (tooLong || have != room.size() || hash != b.BlockHash) return Damaged(b, fileHash);
  return utils::OkStatus();
}

}  // namespace

utils::Result<StoredFile> StoredFile::Open(std::string_view fileHash) {
  StoredFile f;
  f.fileHash_ = std::string(fileHash);
  FileBlocks list;
  list.FileHash = f.fileHash_;
  auto hashes = list.GetByFileHash();
  if (!hashes.ok()) return hashes.status();
  auto store = Store();
  if (!hashes->empty() && !store.ok()) return store.status();
  f.blocks_.reserve(hashes->size());
  int64_t index = 0;
  for (auto& h : *hashes) {
    Block row;
    row.BlockHash = h;
    if (utils::Status s = row.GetBlockMeta(); !s.ok()) {
      if (drivers::IsNoRows(s))
        return utils::Status::Errorf("block {} of file {} has no row in oss_block_meta", h, f.fileHash_);
      return s;
    }
    StoredBlock b;
    b.BlockIndex = ++index;
    b.BlockHash = std::move(h);
    b.BlockSize = row.BlockSize;
    b.OssId = row.OssId;
    if (b.OssId.empty()) return BlobFailure(b);
    auto info = (*store)->GetFileInfo(b.OssId);
    if (!info.ok() || info->BlobSize != b.BlockSize) return BlobFailure(b);
    f.size_ += b.BlockSize;
    f.blocks_.push_back(std::move(b));
  }
  return f;
}

utils::Status StoredFile::Stream(const Sink& sink) const {
  if (blocks_.empty()) return utils::OkStatus();
  // Two rooms, each with its own read in flight: block k is received into the room that block
  // k-2 left once the sink was done with it. So while the sink takes one block the next is
  // being read, and a room the sink gives back starts on the block after that at once, not
  // only when the next block is complete: a block's read and check take longer than its
  // sending, and two reads overlap where one would leave the sink waiting.
  auto fetch = [this](size_t i, std::string room) -> utils::Result<std::string> {
    if (utils::Status s = ReadBlockInto(blocks_[i], fileHash_, room); !s.ok()) return s;
    return room;
  };
  std::future<utils::Result<std::string>> reads[2];
  for (size_t i = 0; i < 2 && i < blocks_.size(); ++i)
    reads[i] = std::async(std::launch::async, fetch, i, std::string());
  // The reads in flight use blocks_ of this object: none is left running on the way out.
  auto settle = [&] {
    for (auto& r : reads)
      if (r.valid()) r.wait();
  };
  for (size_t i = 0; i < blocks_.size(); ++i) {
    auto got = reads[i % 2].get();
    if (!got.ok()) {
      settle();
      return got.status();
    }
    if (utils::Status s = sink(*got); !s.ok()) {
      settle();
      return s;
    }
    if (i + 2 < blocks_.size()) reads[i % 2] = std::async(std::launch::async, fetch, i + 2, std::move(*got));
  }
  return utils::OkStatus();
}

utils::Result<std::string> StoredFile::AssembleInto(const std::string& folder) const {
  std::string path = (folder.empty() ? std::string(".") : folder) + "/zorv-file-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return utils::Status::Errorf("create temporary file in {}: {}", folder, std::strerror(errno));
  utils::Status s = Stream([fd](std::string_view block) {
    while (!block.empty()) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return utils::Status::Errorf("write temporary file: {}", std::strerror(errno));
      block.remove_prefix(static_cast<size_t>(n));
    }
    return utils::OkStatus();
  });
  if (::close(fd) != 0 && s.ok()) s = utils::Status::Errorf("close temporary file: {}", std::strerror(errno));
  if (!s.ok()) {
    ::unlink(path.c_str());
    return s;
  }
  return path;
}

}  // namespace block
