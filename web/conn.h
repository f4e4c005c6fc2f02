// Internal to web/: the server side of one TCP connection and its reply writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "web/context.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

class Conn {
 public:
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}

  tcp::socket sock;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::string remote;       // "ip:port"
  bool continueSent = false;
  bool failed = false;      // a write failed: the connection is dead
  // Deadline of the wait for a request (steady clock ticks; 0 while a request is served), and
  // whether the server's sweep shut the connection for passing it.
  std::atomic<int64_t> deadline{0};
  std::atomic<bool> timedOut{false};

  // Writes every byte of a and b (gathered); false (and failed) on any error.
  bool Send(std::string_view a, std::string_view b = {});
  // Writes `head`, then `length` bytes of the file from `offset` (sendfile), as one stream of
  // segments; false (and failed) on any error or when the file ends early.
  bool SendFile(std::string_view head, int fd, int64_t offset, int64_t length);
};

// The writer at the bottom of every reply: serialises the header, then the body with its
// "Content-Length", chunked (HTTP/1.1) or delimited by the close (HTTP/1.0).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Context& ctx, bool head, unsigned version)
      : c_(c), ctx_(ctx), head_(head), version_(version) {}
  Fields& Header() override { return hdr_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool Finish() override;
  int Status() const override { return status_; }
  bool Written() const override { return chosen_ || size_ > 0; }
  bool Committed() const override { return committed_; }
  uint64_t Size() const override { return size_; }
  bool Failed() const override { return c_.failed; }
  std::optional<bool> SendFile(int fd, int64_t offset, int64_t length) override;
  bool Reset() override {
    if (committed_) return false;
    status_ = 200;
    chosen_ = false;
    size_ = 0;
    out_.clear();
    return true;
  }
  // The connection can carry another request after this reply.
  bool KeepAlive() const { return keepAlive_ && !c_.failed; }

 private:
  void Commit(bool finishing);
  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  Conn& c_;
  Context& ctx_;
  bool head_;
  unsigned version_;
  Fields hdr_;
  int status_ = 200;
  bool chosen_ = false, committed_ = false, finished_ = false;
  bool chunked_ = false, keepAlive_ = true;
  int64_t declared_ = -1;  // Content-Length sent, -1 when none
  uint64_t size_ = 0;
  std::string out_;
};

}  // namespace web
