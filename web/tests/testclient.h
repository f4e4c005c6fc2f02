// Tiny blocking HTTP client for the web/ tests: raw bytes in, parsed reply out.
#pragma once

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace webtest {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct Reply {
  int status = 0;
  http::response<http::string_body> msg;
  std::string body() const { return msg.body(); }
  // Gives "" for an absent header as well as an empty one; use has() where the difference matters.
  std::string header(const std::string& n) const {
    auto it = msg.find(n);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  bool has(const std::string& n) const { return msg.find(n) != msg.end(); }
};

// One connection for the life of the object, so repeated calls test keep-alive. Failures to
// connect, write or read throw, which ends the test.
class Client {
 public:
  explicit Client(uint16_t port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  tcp::socket& socket() { return sock_; }
  void SendRaw(const std::string& bytes) { net::write(sock_, net::buffer(bytes)); }
  // Bytes read beyond this reply stay in buf_ for the next call, which is why the buffer belongs
  // to the client. Pass head for a reply to HEAD: it may announce a length without sending a body,
  // and the read would wait for those bytes.
  Reply ReadReply(bool head = false) {
    Reply r;
    http::response_parser<http::string_body> p;
    // Lifts the parser's default size limit, so large replies are read whole.
    p.body_limit(boost::none);
    p.skip(head);
    http::read(sock_, buf_, p);
    r.msg = p.release();
    r.status = r.msg.result_int();
    return r;
  }
  Reply Do(const std::string& method, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    // set() replaces, so a name given twice keeps its last value, and a Host header passed in
    // overrides the default.
    for (auto& h : headers) req.set(h.first, h.second);
    // A POST is framed even with an empty body, so that it carries a Content-Length of 0.
    if (!body.empty() || method == "POST") {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(sock_, req);
    return ReadReply(method == "HEAD");
  }
  // True when the server closed the connection (a read gets EOF).
  bool ClosedByPeer() {
    boost::system::error_code ec;
    char c;
    // Blocks until data or the end arrives. Call it only when no reply is outstanding: a waiting
    // byte would be consumed and give false.
    sock_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  // Must stay ahead of sock_, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// Uses a new connection each time and closes it on return; use a Client to test several requests
// on one.
inline Reply Get(uint16_t port, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  Client c(port);
  return c.Do("GET", target, std::move(headers));
}

}  // namespace webtest
