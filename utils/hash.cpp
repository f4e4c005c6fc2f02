/*
 * Computes SHA-1 and SHA-256 with OpenSSL and joins their hex texts, SHA-1 first, into content
 * hashes, from one piece of memory or from running states. A sum of a running state finishes a
 * copy of it. The two-lane classes feed SHA-1 on the calling thread and SHA-256 on a helper
 * thread; the helper must be joined before its state is read or freed, so Sum and the destructors
 * call Finish first. ContentCheck keeps a SHA-256 state alone and compares it with the second part
 * of a content hash.
 */
#include "utils/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const unsigned char* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0x3f gives "3", then "f". Appending lets two digests share one
    // string.
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
}

// The digest algorithms are looked up once; EVP_sha1()/EVP_sha256() would repeat the
// provider lookup on every call.
const EVP_MD* Sha1Md() {
  // A local static is set once even when several threads arrive together; later calls only return
  // the pointer.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return m ? m : EVP_sha1();
  }();
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

void Digest(const EVP_MD* md, std::string_view data, std::string& out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr) != 1) {
    throw std::runtime_error("hash: digest failed");
  }
  AppendHex(out, buf, n);
}

EVP_MD_CTX* NewCtx(const EVP_MD* md) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr || EVP_DigestInit_ex(c, md, nullptr) != 1) {
    // Freeing a null context does nothing, so one branch serves both a failed allocation and a
    // failed init.
    EVP_MD_CTX_free(c);
    throw std::runtime_error("hash: digest init failed");
  }
  return c;
}

void Feed(EVP_MD_CTX* c, std::string_view data) {
  if (EVP_DigestUpdate(c, data.data(), data.size()) != 1) {
    throw std::runtime_error("hash: digest update failed");
  }
}

// Writes the digest of a running state without ending it (a copy is finished instead).
void SumCopy(const EVP_MD_CTX* c, std::string& out) {
  EVP_MD_CTX* tmp = EVP_MD_CTX_new();
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  bool ok = tmp != nullptr && EVP_MD_CTX_copy_ex(tmp, c) == 1 && EVP_DigestFinal_ex(tmp, buf, &n) == 1;
  // Freed before the throw below, so a failure does not leak the copy.
  EVP_MD_CTX_free(tmp);
  if (!ok) throw std::runtime_error("hash: digest final failed");
  AppendHex(out, buf, n);
}

// The content hash of the bytes fed so far to a pair of running states.
std::string JoinedSum(const EVP_MD_CTX* sha1, const EVP_MD_CTX* sha256) {
  std::string out;
  // 40 digits of SHA-1 and 64 of SHA-256 make the 104.
  out.reserve(kContentHashLength);
  SumCopy(sha1, out);
  SumCopy(sha256, out);
  return out;
}

}  // namespace

std::string CalcBlockHash(std::string_view block) {
  std::string out;
  out.reserve(kContentHashLength);
  Digest(Sha1Md(), block, out);
  Digest(Sha256Md(), block, out);
  return out;
}

std::string Sha1Hex(std::string_view data) {
  std::string out;
  Digest(Sha1Md(), data, out);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::string out;
  Digest(Sha256Md(), data, out);
  return out;
}

Result<std::string> CalcFileHash(std::istream& file) {
  FileHash h;
  char buf[4096];
  for (;;) {
    file.read(buf, sizeof buf);
    std::streamsize got = file.gcount();
    // A failing read ends the operation even when it also returned bytes; a short read at
    // the end of the stream (eof + fail) still counts its bytes.
    if (file.bad()) return Status::Error("read error");
    if (got <= 0) break;
    h.Write(std::string_view(buf, size_t(got)));
    // A file of 10000 bytes is read as 4096, 4096 and 1808, and the short read ends the loop here.
    // One of exactly 8192 bytes needs a third read, which gets 0 bytes and ends it above.
    if (file.eof()) break;
  }
  return h.Sum();
}

FileHash::FileHash() : sha1_(NewCtx(Sha1Md())), sha256_(NewCtx(Sha256Md())) {}

FileHash::~FileHash() {
  EVP_MD_CTX_free(sha1_);
  EVP_MD_CTX_free(sha256_);
}

FileHash::FileHash(FileHash&& o) noexcept : sha1_(o.sha1_), sha256_(o.sha256_) {
  // The source is left without states: its destructor then frees null, and it may only be
  // destroyed or assigned to.
  o.sha1_ = nullptr;
  o.sha256_ = nullptr;
}

FileHash& FileHash::operator=(FileHash&& o) noexcept {
  // Without this test a self-move would free the states and then keep the dangling pointers.
  if (this != &o) {
    EVP_MD_CTX_free(sha1_);
    EVP_MD_CTX_free(sha256_);
    sha1_ = o.sha1_;
    sha256_ = o.sha256_;
    o.sha1_ = nullptr;
    o.sha256_ = nullptr;
  }
  return *this;
}

void FileHash::Write(std::string_view block) {
  Feed(sha1_, block);
  Feed(sha256_, block);
}

std::string FileHash::Update(std::string_view block) {
  Write(block);
  return CalcBlockHash(block);
}

std::string FileHash::Sum() const {
  return JoinedSum(sha1_, sha256_);
}

TwoLaneHash::TwoLaneHash(const char* base)
    : base_(base), sha1_(NewCtx(Sha1Md())), sha256_(NewCtx(Sha256Md())) {
  // Started last, since the helper uses base_, sha256_ and state_ at once.
  helper_ = std::thread([this] { FollowSha256(); });
}

TwoLaneHash::~TwoLaneHash() {
  Finish();
  EVP_MD_CTX_free(sha1_);
  EVP_MD_CTX_free(sha256_);
}

void TwoLaneHash::Add(std::string_view piece) {
  Feed(sha1_, piece);
  have_ += piece.size();
  // Release pairs with the helper's acquire load: once it sees the new count, it also sees the
  // bytes stored before it.
  state_.store(have_, std::memory_order_release);
  // The helper is woken in steps, not for every piece the network hands over.
  if (have_ - told_ >= kStep) {
    told_ = have_;
    state_.notify_one();
  }
}

std::string TwoLaneHash::Sum() {
  Finish();
  return JoinedSum(sha1_, sha256_);
}

void TwoLaneHash::FollowSha256() {
  size_t hashed = 0;
  for (;;) {
    const uint64_t v = state_.load(std::memory_order_acquire);
    const size_t upTo = size_t(v & ~kDone);
    if (upTo > hashed) {
      EVP_DigestUpdate(sha256_, base_ + hashed, upTo - hashed);
      hashed = upTo;
      continue;
    }
    // Looked at only when the bytes counted in the same value are hashed, so the done flag cannot
    // cut off the tail.
    if (v & kDone) return;
    // Returns at once if state_ no longer equals v, so a change since the load is not slept
    // through.
    state_.wait(v, std::memory_order_acquire);
  }
}

void TwoLaneHash::Finish() {
  // Makes a second call harmless, as when the destructor follows Sum. Nothing may be added after
  // the first, because no helper is left to hash it.
  if (!helper_.joinable()) return;
  state_.store(have_ | kDone, std::memory_order_release);
  // Needed whatever the step: the last bytes may be fewer than kStep and so not yet announced.
  state_.notify_one();
  helper_.join();
}

ContentCheck::ContentCheck() : sha256_(NewCtx(Sha256Md())) {}

ContentCheck::~ContentCheck() { EVP_MD_CTX_free(sha256_); }

void ContentCheck::Add(std::string_view piece) { Feed(sha256_, piece); }

bool ContentCheck::Matches(std::string_view contentHash) const {
  constexpr size_t kSha1Hex = 40;
  if (contentHash.size() != kContentHashLength) return false;
  // The SHA-1 part is checked for its form only. The SHA-256 part needs no such loop, since the
  // comparison below accepts nothing but the lower-case digits of sum.
  for (char c : contentHash.substr(0, kSha1Hex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  std::string sum;
  sum.reserve(kContentHashLength - kSha1Hex);
  SumCopy(sha256_, sum);
  return contentHash.substr(kSha1Hex) == sum;
}

TwoLaneFileHash::TwoLaneFileHash() : sha1_(NewCtx(Sha1Md())), sha256_(NewCtx(Sha256Md())) {
  helper_ = std::thread([this] { Follow(); });
}

TwoLaneFileHash::~TwoLaneFileHash() {
  Finish();
  EVP_MD_CTX_free(sha1_);
  EVP_MD_CTX_free(sha256_);
}

size_t TwoLaneFileHash::Add(std::string_view block) {
  size_t place;
  {
    std::lock_guard l(mu_);
    // Number and queue position are taken under one lock, so the place matches the order in which
    // the helper hashes.
    place = added_++;
    pending_.push_back(block);
  }
  // Wakes the helper before this thread starts its own SHA-1, so the lanes overlap. The helper and
  // the WaitTaken callers share cv_, hence notify_all.
  cv_.notify_all();
  Feed(sha1_, block);
  return place;
}

void TwoLaneFileHash::WaitTaken(size_t place) {
  std::unique_lock l(mu_);
  // taken_ is a count and place starts at 0: block 0 is done once taken_ is 1.
  cv_.wait(l, [&] { return taken_ > place; });
}

std::string TwoLaneFileHash::Sum() {
  Finish();
  return JoinedSum(sha1_, sha256_);
}

void TwoLaneFileHash::Follow() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return !pending_.empty() || done_; });
    // Empty here means done_ is set; blocks still queued at that point are hashed first.
    if (pending_.empty()) return;
    std::string_view b = pending_.front();
    // Hashing runs without the lock so that Add can go on queueing. The block leaves the queue and
    // is counted only afterwards, so WaitTaken cannot return while its bytes are being read.
    l.unlock();
    Feed(sha256_, b);
    l.lock();
    pending_.pop_front();
    ++taken_;
    cv_.notify_all();
  }
}

void TwoLaneFileHash::Finish() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard l(mu_);
    // Set under the lock, so the helper cannot miss it between testing its condition and going to
    // sleep.
    done_ = true;
  }
  cv_.notify_all();
  helper_.join();
}

}  // namespace utils
