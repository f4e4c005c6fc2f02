// A stateful stand-in for the cloud's meta server and block server on loopback, for the
// transfer managers' tests and benchmarks. It holds blocks and file metadata in memory:
//   POST /meta/file/commit     20502 with the hashes it lacks (or 10200, storing the file)
//   POST /sync/filemeta        the files it offers that the caller does not list
//   POST /sync/journaldetail   metadata and block lists of the named files
//   POST /blockServer/check    {"data": {hash: held}}
//   GET  /blockServer/block    the block's bytes (gzip-compressed when asked), 404 unknown
//   POST /blockServer/upload   multipart "blockHash", "blockSize", "compression", part "block"
//   POST /bench/sink           reads and drops the body (baseline for load tools)
//   GET  /bench/source?size=N  N bytes of filler (baseline for load tools)
// Failures and delays can be injected per path or per block. It is built on FakeCloud (its
// listener, request log and block store): Cloud() gives the recorded requests. One base
// address serves as both meta_server and block_server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testsupport/fake_cloud.h"
#include "testsupport/recorded.h"
#include "utils/status.h"

namespace testsupport {

class FakeMetaServer {
 public:
  struct FileEntry {
    std::string metaJson;                  // the "fileMeta" object as sent or seeded
    std::vector<std::string> blockHashes;  // in block order
    std::vector<int64_t> blockIndexes;     // parallel to blockHashes (journaldetail)
  };
  // A scripted answer that replaces the next handling of a path.
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeMetaServer();
  ~FakeMetaServer();
  FakeMetaServer(const FakeMetaServer&) = delete;
  FakeMetaServer& operator=(const FakeMetaServer&) = delete;

  utils::Status Start(uint16_t port = 0);  // 127.0.0.1; port 0 takes a free one
  void Stop();
  uint16_t Port() const;
  std::string Url() const;  // "http://127.0.0.1:<port>"

  // ---- state ----
  void PutBlock(const std::string& hash, std::string bytes);
  bool HasBlock(const std::string& hash) const;
  std::optional<std::string> GetBlock(const std::string& hash) const;
  std::set<std::string> BlockHashes() const;
  void DropBlock(const std::string& hash);
  // A file the cloud holds (as committed or seeded); offered for download when `offer`.
  void PutFile(const std::string& fileHash, FileEntry entry, bool offer = true);
  bool HasFile(const std::string& fileHash) const;
  std::optional<FileEntry> GetFile(const std::string& fileHash) const;
  void SetOffered(const std::string& fileHash, bool offer);
  // Files accepted by /meta/file/commit are offered for download too (off by default).
  void SetOfferCommitted(bool on);
  // Keeps blocks (as files "blocks/<hash>") and accepted files (one JSON line each in
  // "files.jsonl") in `dir`, and loads the files kept there before. Call before Start.
  utils::Status SetStoreFolder(const std::string& dir);
  // Keep the records below and the request log (default on); off for a long-running stand-in.
  void SetRecording(bool on);

  // ---- injection ----
  // Added latency before every answer.
  void SetDelay(std::chrono::milliseconds d);
  // Added latency for one path only (on top of SetDelay).
  void SetPathDelay(const std::string& path, std::chrono::milliseconds d);
  // The next `times` requests of `path` get `status` with `body` (handled normally after).
  void FailPath(const std::string& path, int times, int status = 500, std::string body = "fail");
  // Scripted answers for a path, used in order, one per request, before normal handling.
  void Script(const std::string& path, Answer a);
  // Uploads (or downloads) of this block fail with 500 the next `times` times.
  void FailBlockUpload(const std::string& hash, int times);
  void FailBlockDownload(const std::string& hash, int times);
  // Uploads and downloads of this block wait this long before they are handled.
  void DelayBlock(const std::string& hash, std::chrono::milliseconds d);
  // Reject uploads whose content does not hash to their "blockHash" (on by default).
  void SetVerifyUploads(bool on);

  // ---- records ----
  FakeCloud& Cloud();
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  size_t CountTo(const std::string& path) const;
  // The most requests of `path` (of any path) held in an injected delay at once: how many
  // a client had in flight, when the delay is longer than the rest of the handling.
  size_t PeakDelayed(const std::string& path) const;
  size_t PeakDelayedAll() const;
  // Blocks stored through /blockServer/upload, in arrival order (repeats kept).
  std::vector<std::string> Uploaded() const;
  // Blocks served by /blockServer/block, in order.
  std::vector<std::string> Downloaded() const;
  void ClearRecords();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
