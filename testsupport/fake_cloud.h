// A fake of the product's cloud (meta, block and auth servers on one loopback listener, port
// 0) for tests: scripted answers per method and path, a log of every request (method, path,
// query, every header, body), and built-in block-server paths that hold a set of blocks.
//
//   testsupport::FakeCloud cloud;
//   ASSERT_TRUE(cloud.Start().ok());
//   CONFIGS.ZorvCloud.BlockServer = cloud.BaseURL();
//   cloud.PutBlock(hash, bytes);                                   // the block server holds it
//   cloud.Script("POST", "/journal/commit", {200, R"({"code":10200,"msg":"ok","data":null})"});
//   cloud.Handle("POST", "/meta/file/commit", [](web::Context& c, const RecordedRequest& r) {...});
//   auto reqs = cloud.Requests("/blockServer/check");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/loopback.h"
#include "testsupport/recorded.h"
#include "utils/status.h"

namespace testsupport {

class FakeCloud {
 public:
  struct Answer {
    Answer(int status = 200, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {},
           std::string contentType = "application/json; charset=utf-8")
        : status(status), body(std::move(body)), headers(std::move(headers)),
          contentType(std::move(contentType)) {}
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;
  };
  // A handler of its own for a path (stateful servers); the request is already recorded and
  // its body read into `r`.
  using Handler = std::function<void(web::Context& c, const RecordedRequest& r)>;

  // What the block server did with one upload.
  struct Upload {
    std::map<std::string, std::string> fields;  // form fields sent ahead of the part
    std::string partName;
    std::optional<std::string> fileName;
    std::string partContent;  // as sent (compressed when "compression" is "true")
    std::string content;      // decoded
  };

  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  utils::Status Start(uint16_t port = 0);  // 127.0.0.1; port 0 takes a free one
  void Stop();
  uint16_t Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:<port>"

  // Every later call of method + path gets `a` (built-in paths included).
  void Script(const std::string& method, const std::string& path, Answer a);
  // Successive calls get the answers in turn; the last one repeats.
  void ScriptSequence(const std::string& method, const std::string& path, std::vector<Answer> as);
  void Handle(const std::string& method, const std::string& path, Handler h);
  void Unscript(const std::string& method, const std::string& path);
  // Paths nobody scripted answer 404 with this body.
  static constexpr const char* kUnscripted = "fake cloud: no answer scripted for this path";

  // Keep request bodies in the log (default on); handlers get the body either way and
  // bodySize is always kept.
  void SetKeepBodies(bool on);
  // Keep a log of requests at all (default on); off for a long-running stand-in, whose log
  // would only grow.
  void SetRecording(bool on);
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  size_t Count(const std::string& path) const { return Requests(path).size(); }
  void ClearRequests();

  // ---- block server ("/blockServer/check", "/blockServer/block", "/blockServer/upload") ----
  // Holds `content` under `hash` (the name is not checked: a forged block is a wrong pair).
  // False only when a block folder is set and the block could not be written there.
  bool PutBlock(const std::string& hash, std::string content);
  // Blocks are kept as files "<hash>" in `dir` (made if missing) instead of in memory, so
  // that they outlive the process; hashes that are not 1 to 128 hex digits are refused.
  // Call before Start.
  utils::Status SetBlockFolder(const std::string& dir);
  void RemoveBlock(const std::string& hash);
  bool HasBlock(const std::string& hash) const;
  std::optional<std::string> GetBlock(const std::string& hash) const;
  // The same bytes without a copy (null when absent); they never change once stored.
  std::shared_ptr<const std::string> GetBlockShared(const std::string& hash) const;
  size_t BlockCount() const;
  std::vector<Upload> Uploads() const;
  // Compressed block answers are this many concatenated gzip members (default 2).
  void SetGzipMembers(size_t n);
  // When set, a block answer is sent with this exact body instead (oversized bodies, junk).
  void SetBlockBodyOverride(std::optional<std::string> body);
  // When set, a request whose "xtoken" differs is answered 401.
  void RequireToken(std::optional<std::string> token);

 private:
  void Serve(web::Context& c);
  void BlockCheck(web::Context& c, const RecordedRequest& r);
  void BlockGet(web::Context& c, const RecordedRequest& r);
  void BlockUpload(web::Context& c, const RecordedRequest& r);

  struct Script_ {
    std::vector<Answer> answers;
    size_t next = 0;
    Handler handler;
  };

  LoopbackHttp http_{[this](web::Context& c) { Serve(c); }};
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Script_> scripts_;
  std::vector<RecordedRequest> requests_;
  // Shared so that a block goes out without a copy taken under the lock.
  std::map<std::string, std::shared_ptr<const std::string>> blocks_;
  std::vector<Upload> uploads_;
  size_t gzipMembers_ = 2;
  std::optional<std::string> blockBody_;
  std::optional<std::string> token_;
  bool keepBodies_ = true;
  bool recording_ = true;
  std::string blockDir_;  // empty: blocks_ in memory
};

// The cloud's envelope text: {"code":code,"msg":msg,"data":<dataJson>}.
std::string Envelope(int code, const std::string& msg, const std::string& dataJson = "null");
// `content` as `members` concatenated gzip members (at least one).
std::string GzipMembers(const std::string& content, size_t members);

}  // namespace testsupport
