#pragma once

// The parts of the outgoing-request layer that its files share: the record (webpage.cpp),
// the curl transfer (webpage_transfer.cpp), the connection pool (webpage_pool.cpp) and the
// multipart bodies (webpage_multipart.cpp). Not for use outside them.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/webpage.h"

namespace utils {
namespace webpage_internal {

using Clock = std::chrono::steady_clock;

inline std::string_view Trim(std::string_view s, std::string_view chars = " \t\r\n") {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

inline bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

inline bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

inline Status ClosedPipe() { return Status::Error("io: read/write on closed pipe"); }

// Idle curl handles, each with its multi handle and so with the connections that it keeps
// open, grouped by what a connection may be shared for: scheme, host, port, certificate
// checking and proxy. A connection opened with checking off therefore never serves a request
// with checking on, and a request through a proxy never takes a direct connection. A handle
// is used by one exchange at a time; the newest idle one is taken first.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Clock::time_point idleSince;
};

// A handle pair from the pool of idle ones kept for `key` (see webpage_pool.cpp), or a fresh
// pair; either may be null when curl cannot make one.
CurlHandles TakeHandles(const std::string& key);
// Back to the pool when the exchange ends: its connection stays open for the next request.
void GiveHandles(const std::string& key, CurlHandles h);

// A pipe between one writing task and one reader, at most about 1 MiB deep so that a file of
// any size streams through with flat memory. A reader that waits with room of its own gets
// the bytes straight into its buffer, without a copy held in between.
class Pipe {
 public:
  Status Write(std::string_view data,
               std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> l(mu_);
    while (!data.empty()) {
      if (readClosed_ || writeClosed_) return ClosedPipe();
      if (waiting_) {  // the queue is empty while the reader waits
        const size_t k = std::min(data.size(), waitCap_);
        std::memcpy(waitBuf_, data.data(), k);
        waitGot_ = k;
        waiting_ = false;
        data.remove_prefix(k);
        readCv_.notify_one();
        continue;
      }
      if (queued_ < kMaxQueued) {
        queue_.emplace_back(data);
        queued_ += data.size();
        readCv_.notify_one();
        return OkStatus();
      }
      auto room = [&] { return readClosed_ || writeClosed_ || waiting_ || queued_ < kMaxQueued; };
      if (!deadline) {
        writeCv_.wait(l, room);
      } else if (!writeCv_.wait_until(l, *deadline, room)) {
        return Status::Error("timeout waiting for the reader");
      }
    }
    return OkStatus();
  }
  // Ends the stream: readers get what was queued, then the end or `err`.
  void CloseWrite(const Status& err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!err.ok() && writeErr_.ok()) writeErr_ = err;
    writeClosed_ = true;
    readCv_.notify_all();
    writeCv_.notify_all();
  }
  Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::string& front = queue_.front();
        const size_t k = std::min(n, front.size() - frontOff_);
        std::memcpy(buf, front.data() + frontOff_, k);
        frontOff_ += k;
        queued_ -= k;
        if (frontOff_ == front.size()) {
          queue_.pop_front();
          frontOff_ = 0;
        }
        writeCv_.notify_one();
        return k;
      }
      if (readClosed_) return ClosedPipe();
      if (writeClosed_) {
        if (!writeErr_.ok()) return writeErr_;
        return size_t(0);
      }
      if (n == 0) return size_t(0);
      waiting_ = true;
      waitBuf_ = buf;
      waitCap_ = n;
      waitGot_ = 0;
      writeCv_.notify_one();
      readCv_.wait(l, [&] { return !waiting_ || readClosed_ || writeClosed_; });
      if (!waiting_) return waitGot_;
      waiting_ = false;  // the pipe closed meanwhile
    }
  }
  // The reader is gone: the writer's next write fails.
  void CloseRead() {
    std::lock_guard<std::mutex> l(mu_);
    readClosed_ = true;
    readCv_.notify_all();
    writeCv_.notify_all();
  }

 private:
  static constexpr size_t kMaxQueued = size_t(1) << 20;

  std::mutex mu_;
  std::condition_variable readCv_, writeCv_;
  std::deque<std::string> queue_;
  size_t frontOff_ = 0;  // read part of queue_.front()
  size_t queued_ = 0;    // unread bytes in queue_
  Status writeErr_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  // A reader waiting for bytes, and its room.
  bool waiting_ = false;
  char* waitBuf_ = nullptr;
  size_t waitCap_ = 0;
  size_t waitGot_ = 0;
};

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  Status Close() override {
    p_->CloseRead();
    return OkStatus();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

}  // namespace webpage_internal

// One request on its way: what was asked, the answer as it arrives, and the curl handles
// that carry it (webpage_transfer.cpp).
struct WebPage::Exchange {
  using Clock = webpage_internal::Clock;
  using Status = utils::Status;  // not the status-line text of WebPage

  // Request.
  std::string method;
  std::string url;
  HttpHeader header;
  std::shared_ptr<Reader> body;
  // An in-memory body (StringReader, ViewReader) is sent straight from the caller's bytes,
  // which `body` keeps alive; it can be sent again (307/308, a retry on a fresh connection).
  std::optional<std::string_view> memBody;
  size_t memPos = 0;
  int64_t bodyLen = -1;  // -1: unknown, sent chunked
  bool follow = true;
  std::chrono::milliseconds timeout{0};
  bool insecure = false;
  std::string pin;  // CURLOPT_PINNEDPUBLICKEY; part of the connection's pool key
  std::string proxy;
  bool stream = false;
  std::function<Status(int, std::string_view)> sink;  // DoRequest: where the body goes

  // Response head of the answer being received.
  int code = 0;
  std::string status;
  HttpHeader respHeader;
  bool gzipAsked = false;
  bool redirectHop = false;  // the answer is a redirect that is followed: its body is dropped
  bool tooMany = false;
  int redirects = 0;

  // Outcome.
  std::string bodyBuf;                           // DoRequest
  std::shared_ptr<webpage_internal::Pipe> pipe;  // DoRequestFile
  Status bodyErr;                                // the request body failed to read
  Status abortErr;                               // a time limit or the reader ended the transfer
  std::atomic<bool> cancel{false};
  Clock::time_point start;
  std::optional<Clock::time_point> deadline;  // of the whole exchange
  std::optional<Clock::time_point> connectedAt;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Hand-over of the head to the caller of DoRequestFile.
  std::mutex mu;
  std::condition_variable cv;
  bool headDelivered = false;
  bool finished = false;
  Status result;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string poolKey;  // set by Validate

  ~Exchange();
  std::string Op() const;
  Status TransportError(CURLcode rc) const;
  std::optional<Clock::time_point> CurrentDeadline() const;
  void DeliverHead();
  void OnHeadComplete();
  static size_t HeaderCb(char* buf, size_t size, size_t n, void* p);
  static size_t WriteCb(char* buf, size_t size, size_t n, void* p);
  static size_t ReadCb(char* buf, size_t size, size_t n, void* p);

  // curl rewinds the body to resend it (a kept connection that the peer had closed).
  static int SeekCb(void* p, curl_off_t offset, int origin);
  static int PrereqCb(void* p, char*, char*, int, int);
  static int ProgressCb(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  Status Validate();

  // One round trip.
  Status Hop(struct curl_slist*& headers);

  // Drives the transfer itself so that a deadline after the connection is kept to the
  // millisecond and a reader that closes the body stops it at once.
  CURLcode Perform();

  // Wakes a transfer waiting in Perform (the reader closed the body).
  void Wake();
  Status Run();

  // DoRequestFile: the transfer's end, good or bad.
  void Finish(const Status& s);
};

}  // namespace utils
