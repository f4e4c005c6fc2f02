// Content hashes: the identity of stored content everywhere in the system. A content hash is
// the lower-case hex SHA-1 of the bytes followed directly by the lower-case hex SHA-256 of the
// same bytes (104 characters); blocks and whole files are named the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <thread>

#include "utils/status.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace utils {

inline constexpr size_t kContentHashLength = 104;

// Content hash of one block (or of any bytes taken as one piece).
std::string CalcBlockHash(std::string_view block);

// Content hash of everything read from `file` until its end, in 4096-byte reads. A read error
// other than the end of the stream fails with that error.
Result<std::string> CalcFileHash(std::istream& file);

// Lower-case hex digests of single algorithms.
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Running hash of a file that is added block by block, in order (the storage manager hashes a
// file while it cuts it into blocks). Owned by one task.
class FileHash {
 public:
  FileHash();
  ~FileHash();
  FileHash(FileHash&& other) noexcept;
  FileHash& operator=(FileHash&& other) noexcept;
  FileHash(const FileHash&) = delete;
  FileHash& operator=(const FileHash&) = delete;

  // Adds `block` to the running hash and returns the content hash of `block` alone.
  std::string Update(std::string_view block);
  // Adds bytes to the running hash only (no hash of the piece itself).
  void Write(std::string_view data);
  // Content hash of all blocks added so far. Does not end the running state: more blocks may
  // be added after a Sum.
  std::string Sum() const;

 private:
  EVP_MD_CTX* sha1_ = nullptr;
  EVP_MD_CTX* sha256_ = nullptr;
};

inline FileHash NewFileHash() { return FileHash(); }

// The content hash of bytes that arrive piece by piece into one place, computed in two lanes
// while they arrive: SHA-1 on the receiving thread, SHA-256 on a helper thread that follows
// the bytes received so far. Each lane costs about as much as the network, so the content is
// checked in about half the time of one lane after the other. The bytes must stay where they
// land, from `base` on, until Sum (their room is reserved in full beforehand).
class TwoLaneHash {
 public:
  explicit TwoLaneHash(const char* base);
  ~TwoLaneHash();
  TwoLaneHash(const TwoLaneHash&) = delete;
  TwoLaneHash& operator=(const TwoLaneHash&) = delete;

  // `piece` was just appended to the content (it starts where the previous one ended).
  void Add(std::string_view piece);
  // The content hash of everything added (as CalcBlockHash of the whole); ends the helper.
  std::string Sum();

 private:
  static constexpr uint64_t kDone = uint64_t(1) << 63;
  static constexpr size_t kStep = size_t(256) << 10;  // the helper is woken in such steps

  void FollowSha256();
  void Finish();

  const char* base_;
  EVP_MD_CTX* sha1_ = nullptr;
  EVP_MD_CTX* sha256_ = nullptr;
  size_t have_ = 0;  // receiving thread only
  size_t told_ = 0;
  std::atomic<uint64_t> state_{0};  // bytes received, kDone once the content is complete
  std::thread helper_;
};

// Checks bytes that arrive piece by piece against a content hash by its SHA-256 part, on the
// receiving thread, each piece while it is still in the cache. Blocks read back from the
// object store are checked this way: once the size and the SHA-256 match, the SHA-1 part could
// only differ for other bytes with the same SHA-256, which nobody can make, so its lane would
// double the cost of every read for no further assurance. Owned by one task.
class ContentCheck {
 public:
  ContentCheck();
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  void Add(std::string_view piece);
  // Whether the bytes added so far have the SHA-256 written in `contentHash`; a text that is
  // not a content hash (length, case, hex digits) never matches. The check may go on after it.
  bool Matches(std::string_view contentHash) const;

 private:
  EVP_MD_CTX* sha256_ = nullptr;
};

// The running hash of a file added block by block, in two lanes: SHA-1 on the caller's thread,
// SHA-256 on a helper thread that follows the blocks in order, so the running hash of a store
// costs about one lane instead of both. Each block must stay where it is, unchanged, until
// WaitTaken(place) has returned for it (or Sum). Owned by one task (Add and Sum); WaitTaken
// may be called from any thread.
class TwoLaneFileHash {
 public:
  TwoLaneFileHash();
  ~TwoLaneFileHash();
  TwoLaneFileHash(const TwoLaneFileHash&) = delete;
  TwoLaneFileHash& operator=(const TwoLaneFileHash&) = delete;

  // Adds the next block; gives its place (0, 1, ...).
  size_t Add(std::string_view block);
  // Returns once the helper lane is done with the block at `place` (a place given by Add).
  void WaitTaken(size_t place);
  // The content hash of all blocks added (as FileHash::Sum); ends the helper.
  std::string Sum();

 private:
  void Follow();
  void Finish();

  EVP_MD_CTX* sha1_ = nullptr;
  EVP_MD_CTX* sha256_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string_view> pending_;  // blocks the helper has not taken yet
  size_t added_ = 0, taken_ = 0;          // counts of blocks, under mu_
  bool done_ = false;
  std::thread helper_;
};

}  // namespace utils
