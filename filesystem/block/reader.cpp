#include "filesystem/block/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// One of the rooms a stream receives blocks into (its storage is reused from block to
// block, so that a download does not fault in fresh pages for every block). The reading task
// lands a block's bytes in `bytes` and publishes in `state` how many have landed, with kDone
// once the read and its check have ended and `result` is set; the streaming thread takes from
// it what has landed.
struct Room {
  static constexpr uint64_t kDone = uint64_t(1) << 63;
  static constexpr size_t kStep = size_t(256) << 10;  // the streaming thread is woken in such steps

  std::string bytes;
  std::atomic<uint64_t> state{0};
  utils::Status result;
  size_t told = 0;  // reading task only

  void Landed(size_t have) {
    state.store(have, std::memory_order_release);
    if (have - told >= kStep) {
      told = have;
      state.notify_all();
    }
  }
  void End(utils::Status s) {
    result = std::move(s);
    state.store(state.load(std::memory_order_relaxed) | kDone, std::memory_order_release);
    state.notify_all();
  }
};

// Receives the bytes of one block into `room` and checks them against the block hash (by its
// SHA-256, ContentCheck), each piece as it lands, while it is still in the cache: the check
// ends with the last byte, and a block costs one digest instead of two. On failure the
// content of the room is undefined.
utils::Status ReadBlockInto(const StoredBlock& b, const std::string& fileHash, Room& room) {
  auto store = Store();
  if (!store.ok()) return store.status();
  // No block is larger than kMaxBlockSize: a row saying otherwise never gets its room made.
  if (b.BlockSize < 0 || b.BlockSize > kMaxBlockSize) return Damaged(b, fileHash);
  // The whole room is made before the first byte: the streaming thread reads the bytes where
  // they landed, so they must never move.
  room.bytes.resize(static_cast<size_t>(b.BlockSize));
  char* base = room.bytes.data();
  const size_t size = room.bytes.size();
  size_t have = 0;
  bool tooLong = false;
  utils::ContentCheck check;
  utils::Status got = (*store)->GetFileTo(b.OssId, [&](std::string_view piece) {
    if (piece.size() > size - have) {
      tooLong = true;
      return utils::Status::Error("blob longer than its block");
    }
    std::memcpy(base + have, piece.data(), piece.size());
    check.Add(piece);
    have += piece.size();
    room.Landed(have);
    return utils::OkStatus();
  });
  if (!got.ok() && !tooLong) return BlobFailure(b);
  if (tooLong || have != size || !check.Matches(b.BlockHash)) return Damaged(b, fileHash);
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
  if (hashes->empty()) return f;
  auto store = Store();
  if (!store.ok()) return store.status();

  // Every block's row and blob are checked before the first byte goes out. The rows come in
  // one statement rather than one per block, and the blobs are asked about a few at a time:
  // a file of 50 blocks otherwise spent 20 ms in a hundred round trips before its first byte.
  std::vector<std::string> distinct = *hashes;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  auto rows = Block::GetBlockMetas(distinct);
  if (!rows.ok()) return rows.status();
  std::sort(rows->begin(), rows->end(),
            [](const Block& a, const Block& b) { return a.BlockHash < b.BlockHash; });
  auto rowOf = [&](const std::string& h) -> const Block* {
    auto it = std::lower_bound(rows->begin(), rows->end(), h,
                               [](const Block& r, const std::string& k) { return r.BlockHash < k; });
    return it != rows->end() && it->BlockHash == h ? &*it : nullptr;
  };
  // Blocks up to the first one without a row; that one fails the open unless a blob before
  // it fails first (the first failing block in file order is the one reported, as when the
  // blocks were checked one after the other).
  f.blocks_.reserve(hashes->size());
  bool rowMissing = false;
  std::string missingHash;
  int64_t index = 0;
  for (auto& h : *hashes) {
    const Block* row = rowOf(h);
    if (row == nullptr) {
      rowMissing = true;
      missingHash = h;
      break;
    }
    StoredBlock b;
    b.BlockIndex = ++index;
    b.BlockHash = std::move(h);
    b.BlockSize = row->BlockSize;
    b.OssId = row->OssId;
    f.size_ += b.BlockSize;
    f.blocks_.push_back(std::move(b));
  }

  // The blobs: each one present with the row's size.
  const size_t n = f.blocks_.size();
  std::vector<char> good(n, 0);
  std::atomic<size_t> next{0};
  auto ask = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      const StoredBlock& b = f.blocks_[i];
      if (b.OssId.empty()) continue;
      auto info = (*store)->GetFileInfo(b.OssId);
      good[i] = info.ok() && info->BlobSize == b.BlockSize;
    }
  };
  constexpr size_t kAskers = 8;
  std::vector<std::future<void>> askers;
  for (size_t k = 1; k < std::min(kAskers, n); ++k) askers.push_back(std::async(std::launch::async, ask));
  ask();
  for (auto& a : askers) a.get();
  for (size_t i = 0; i < n; ++i)
    if (!good[i]) return BlobFailure(f.blocks_[i]);
  if (rowMissing)
    return utils::Status::Errorf("block {} of file {} has no row in oss_block_meta", missingHash, f.fileHash_);
  return f;
}

utils::Status StoredFile::Stream(const Sink& sink) const { return Deliver(sink, false); }

utils::Status StoredFile::StreamAsRead(const Sink& sink) const { return Deliver(sink, true); }

utils::Status StoredFile::Deliver(const Sink& sink, bool asRead) const {
  if (blocks_.empty()) return utils::OkStatus();
  // kRooms rooms, each with its own read in flight: block k is received into the room that
  // block k-kRooms left once the sink was done with it. So while the sink takes one block the
  // next ones are being read, and a room the sink gives back starts on a later block at once,
  // not only when the next block is complete: a block's read and check take longer than its
  // sending, and overlapping reads keep the sink busy where one would leave it waiting (three
  // deliver about a twentieth more than two; a fourth adds nothing but memory).
  Room rooms[kRooms];
  auto read = [this, &rooms](size_t i) {
    Room& room = rooms[i % kRooms];
    room.state.store(0, std::memory_order_relaxed);
    room.told = 0;
    return std::async(std::launch::async, [this, &room, i] { room.End(ReadBlockInto(blocks_[i], fileHash_, room)); });
  };
  // Declared after the rooms: the destructor of a future of std::async waits for its task, so
  // no read is left running in a room (or on blocks_) on the way out.
  std::future<void> reads[kRooms];
  for (size_t i = 0; i < kRooms && i < blocks_.size(); ++i) reads[i] = read(i);
  for (size_t i = 0; i < blocks_.size(); ++i) {
    Room& room = rooms[i % kRooms];
    const size_t size = static_cast<size_t>(std::max<int64_t>(blocks_[i].BlockSize, 0));
    // What may go out before the block is checked: nothing of the first block (so that a
    // damaged first block fails before any byte), of every later one all but its last
    // kHeldBack bytes, so the block is never complete before its hash matched.
    const size_t early = asRead && i > 0 && size > kHeldBack ? size - kHeldBack : 0;
    size_t sent = 0;
    for (;;) {
      const uint64_t v = room.state.load(std::memory_order_acquire);
      if (v & Room::kDone) break;
      const size_t upTo = std::min(static_cast<size_t>(v), early);
      if (upTo > sent && (upTo - sent >= Room::kStep || upTo == early)) {
        if (utils::Status s = sink(std::string_view(room.bytes.data() + sent, upTo - sent)); !s.ok()) return s;
        sent = upTo;
        continue;
      }
      room.state.wait(v, std::memory_order_acquire);
    }
    reads[i % kRooms].get();
    if (!room.result.ok()) return room.result;
    if (sent < room.bytes.size()) {
      if (utils::Status s = sink(std::string_view(room.bytes).substr(sent)); !s.ok()) return s;
    }
    if (i + kRooms < blocks_.size()) reads[i % kRooms] = read(i + kRooms);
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
