// A fake Ambry blob server for tests: a real HTTP server on loopback (port 0) answering the
// calls the Ambry driver makes, with faults that can be switched on per operation.
//
//   testsupport::FakeAmbry ambry;
//   ASSERT_TRUE(ambry.Start().ok());
//   oss::Ambry store("127.0.0.1", ambry.Port());
//   ambry.FailWith(testsupport::FakeAmbry::Op::kDelete, 200);   // "wrong status"
//   ambry.SetLocation(testsupport::FakeAmbry::Location::kMissing);
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/loopback.h"
#include "testsupport/recorded.h"
#include "utils/status.h"

namespace testsupport {

class FakeAmbry {
 public:
  enum class Op { kPost, kGet, kBlobInfo, kUserMetadata, kDelete, kHealth };
  // What a successful store answers in "Location".
  enum class Location { kNormal, kMissing, kEmpty, kSlashOnly };

  struct Blob {
    std::string content;  // empty when content is discarded
    int64_t size = 0;
    std::string serviceId, contentType, ownerId, creationTime;
    std::string ttl = "-1";
    std::string isPrivate = "false";
    std::map<std::string, std::string> userMeta;  // header name as sent -> value
  };

  FakeAmbry();
  ~FakeAmbry();
  FakeAmbry(const FakeAmbry&) = delete;
  FakeAmbry& operator=(const FakeAmbry&) = delete;

  utils::Status Start();  // 127.0.0.1, port 0
  void Stop();
  uint16_t Port() const;
  std::string Host() const { return "127.0.0.1"; }

  // ---- faults ----
  // Answers `op` with `status` (and `body`) instead of its normal reply; nothing is stored
  // or deleted by a faulted call.
  void FailWith(Op op, int status, std::string body = "");
  void SetLocation(Location l);
  // Leaves `header` ("x-ambry-ttl", "x-ambry-private", ...) out of BlobInfo replies.
  void OmitInfoHeader(std::string header);
  // Replaces the value of a BlobInfo header.
  void OverrideInfoHeader(std::string header, std::string value);
  void SetHealthBody(std::string body);
  void ClearFaults();
  // While held, every store (POST) waits before it is handled, until released (or Stop).
  void HoldPosts(bool on);
  // Stores waiting in a hold now.
  size_t HeldPosts() const;

  // ---- load ----
  // Keep only sizes and metadata of stored blobs (benchmarks of large stores).
  void SetDiscardContent(bool on) { discard_ = on; }
  // Keep request bodies in the request log (default on).
  void SetRecordBodies(bool on) { recordBodies_ = on; }

  // ---- state ----
  std::string Seed(std::string content);  // stores a blob directly, returns its id
  std::optional<Blob> Get(const std::string& id) const;
  bool Has(const std::string& id) const;
  size_t BlobCount() const;
  size_t PostCount() const { return posts_.load(); }
  size_t DeleteCount() const { return deletes_.load(); }
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  void Serve(web::Context& c);
  std::string NewId();

  LoopbackHttp http_{[this](web::Context& c) { Serve(c); }};
  mutable std::mutex mu_;
  // Blobs are never changed once stored: a GET sends the content it found after the lock is
  // released, without a copy (a delete meanwhile drops only the map's reference).
  std::map<std::string, std::shared_ptr<const Blob>> blobs_;
  std::vector<RecordedRequest> requests_;
  std::map<Op, std::pair<int, std::string>> faults_;
  Location location_ = Location::kNormal;
  std::set<std::string> omitInfo_;
  std::map<std::string, std::string> overrideInfo_;
  std::string healthBody_ = "GOOD";
  std::atomic<bool> discard_{false}, recordBodies_{true};
  std::atomic<size_t> posts_{0}, deletes_{0};
  mutable std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool hold_ = false;
  size_t held_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace testsupport
