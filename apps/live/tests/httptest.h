// Test helpers for the "/sync" routes: curl-like HTTP requests on loopback, form and
// multipart bodies, the envelope, the test MariaDB, a database that is down, and a TCP relay
// to the database that can be stopped mid-test.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/sqldb.h"
#include "drivers/testenv.h"

namespace livetest {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The process's mapper on the test MariaDB (drivers::SQLDB), made once.
inline drivers::SqlDb* TestDb() {
  static drivers::SqlDb* db = [] {
    auto r = drivers::OpenTestSqlDb();
    if (!r.ok()) {
      ADD_FAILURE() << r.message();
      return static_cast<drivers::SqlDb*>(nullptr);
    }
    return r.value().release();
  }();
  return db;
}

// A mapper on a port where nothing listens: every statement fails as with a stopped server.
inline std::unique_ptr<drivers::SqlDb> DeadDb() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  drivers::MySQLParams p{"dead", "nobody", "x", "127.0.0.1", std::to_string(port), "zorv", "utf8mb4"};
  auto db = drivers::SqlDb::Open(p);
  EXPECT_TRUE(db.ok()) << db.message();
  if (!db.ok()) return nullptr;
  (*db)->TraceOff();
  return std::move(db.value());
}

// Sets drivers::SQLDB for a scope.
class UseDb {
 public:
  explicit UseDb(drivers::SqlDb* db) : old_(drivers::SQLDB) { drivers::SQLDB = db; }
  ~UseDb() { drivers::SQLDB = old_; }

 private:
  drivers::SqlDb* old_;
};

inline std::string Unique(std::string_view prefix = "") {
  static std::mt19937_64 rng(std::random_device{}() ^
                             static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::string(prefix) + std::to_string(rng() % 1000000000000ull);
}
// An application id no other test case uses (fits the INT column).
inline int64_t UniqueApp() {
  static std::mt19937_64 rng(std::random_device{}());
  return static_cast<int64_t>(rng() % 2000000000ull) + 100000;
}

struct Reply {
  int status = 0;
  http::response<http::string_body> msg;
  const std::string& body() const { return msg.body(); }
  std::string header(const std::string& n) const {
    auto it = msg.find(n);
    return it == msg.end() ? std::string() : std::string(it->value());
  }
  bool has(const std::string& n) const { return msg.find(n) != msg.end(); }
  int count(const std::string& n) const {
    auto r = msg.equal_range(n);
    return static_cast<int>(std::distance(r.first, r.second));
  }
};

// One request on a fresh connection, the way curl sends it.
inline Reply Do(uint16_t port, const std::string& method, const std::string& target,
                const Headers& headers = {}, const std::string& body = "") {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, "curl/7.88.1");
  req.set(http::field::accept, "*/*");
  for (const auto& h : headers) req.set(h.first, h.second);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  http::read(s, buf, p);
  Reply r;
  r.msg = p.release();
  r.status = r.msg.result_int();
  return r;
}

// Raw request bytes (headers and whatever body), then the reply. Writing stops quietly when
// the server has closed; `writeAll` false sends only the head.
inline Reply DoRaw(uint16_t port, const std::string& head, const std::string& bodyBytes = "") {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  net::write(s, net::buffer(head), ec);
  std::thread writer;
  if (!bodyBytes.empty()) {
    writer = std::thread([&] {
      boost::system::error_code wec;
      net::write(s, net::buffer(bodyBytes), wec);
    });
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  Reply r;
  http::read(s, buf, p, ec);
  if (!ec) {
    r.msg = p.release();
    r.status = r.msg.result_int();
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
  if (writer.joinable()) writer.join();
  return r;
}

inline std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// "a=1&b=2", escaped.
inline std::string Form(const Headers& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out.push_back('&');
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

inline Reply Get(uint16_t port, const std::string& path, const Headers& query = {}) {
  return Do(port, "GET", query.empty() ? path : path + "?" + Form(query));
}

inline Reply PostForm(uint16_t port, const std::string& target, const Headers& kv) {
  return Do(port, "POST", target, {{"Content-Type", "application/x-www-form-urlencoded"}}, Form(kv));
}

inline constexpr const char* kBoundary = "------------------------d74496d66958873e";

struct FilePart {
  std::string field, filename, content;
};
inline std::string Multipart(const Headers& fields, const std::vector<FilePart>& files) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + k +
         "\"\r\n\r\n" + v + "\r\n";
  }
  for (const auto& f : files) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.field +
         "\"; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    b += f.content;
    b += "\r\n";
  }
  b += std::string("--") + kBoundary + "--\r\n";
  return b;
}
inline std::string MultipartType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// The envelope of a reply (code, msg, data); fails the test when the body is no envelope.
struct Envelope {
  int code = 0;
  std::string msg;
  nlohmann::json data;
};
inline Envelope ParseEnvelope(const Reply& r) {
  Envelope e;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  try {
    auto j = nlohmann::json::parse(r.body());
    e.code = j.at("code").get<int>();
    e.msg = j.at("msg").get<std::string>();
    e.data = j.at("data");
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "not an envelope: " << ex.what() << "\n" << r.body();
  }
  return e;
}
inline int Code(const Reply& r) { return ParseEnvelope(r).code; }
// A bare status: no body at all.
inline void ExpectBare(const Reply& r, int status) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body(), "");
}

// A TCP relay to another address on a loopback port; Stop() closes the listener and every
// relayed connection, as a database server that goes down does.
class TcpRelay {
 public:
  TcpRelay(std::string host, uint16_t port)
      : host_(std::move(host)), port_(port), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    listenPort_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpRelay() { Stop(); }
  uint16_t Port() const { return listenPort_; }

  void Stop() {
    if (stopped_.exchange(true)) return;
    // Plain shutdown(2) wakes the blocked accept and reads without touching the socket
    // objects the relay threads are using; they are closed once those threads are gone.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard l(mu_);
      for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto in = std::make_shared<tcp::socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*in, ec);
      if (ec || stopped_) return;
      auto out = std::make_shared<tcp::socket>(ioc_);
      out->connect(tcp::endpoint(net::ip::make_address(host_), port_), ec);
      if (ec) continue;
      std::lock_guard l(mu_);
      socks_.push_back(in);
      socks_.push_back(out);
      pumps_.emplace_back([in, out] { pump(*in, *out); });
      pumps_.emplace_back([in, out] { pump(*out, *in); });
    }
  }
  static void pump(tcp::socket& from, tcp::socket& to) {
    char buf[64 * 1024];
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(net::buffer(buf), ec);
      if (ec) break;
      net::write(to, net::buffer(buf, n), ec);
      if (ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_RDWR);
    ::shutdown(from.native_handle(), SHUT_RDWR);
  }

  std::string host_;
  uint16_t port_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t listenPort_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::vector<std::thread> pumps_;
};

// A mapper on the test MariaDB through `relay`.
inline std::unique_ptr<drivers::SqlDb> DbThrough(const TcpRelay& relay) {
  auto p = drivers::TestMySQLParams();
  EXPECT_TRUE(p.ok()) << p.message();
  if (!p.ok()) return nullptr;
  p->Host = "127.0.0.1";
  p->Port = std::to_string(relay.Port());
  auto db = drivers::SqlDb::Open(*p);
  EXPECT_TRUE(db.ok()) << db.message();
  if (!db.ok()) return nullptr;
  (*db)->TraceOff();
  return std::move(db.value());
}

}  // namespace livetest
