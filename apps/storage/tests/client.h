// Test client for the content routes: form posts, multipart bodies built by hand (so a test
// can put a token wherever it likes) and plain GETs, on the system's own WebPage.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/files.h"
#include "utils/webpage.h"

namespace contenttest {

// Send fills every field whether or not the request succeeded, so a test that cares about a
// transport failure must look at error, not at status alone.
struct Reply {
  int status = 0;
  std::string body;
  utils::HttpHeader header;
  std::string error;  // the request itself failed

  // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // Gives -1 for an empty body, a non-object, or a code that is absent or not an integer. This
  // lets a test tell a bare status from an envelope.
  int Code() const {
    auto j = Json();
    return j.is_object() && j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : -1;
  }
};

// Works byte by byte; unsigned char keeps isalnum in its range and both table indexes within 0 to
// 15. Byte 0xE9 gives hex[14] and hex[9], so "%E9"; a blank becomes "%20", not "+".
inline std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Keeps the order of the pairs and allows repeated names: {"a","b c"},{"d",""} gives "a=b%20c&d=".
inline std::string Query(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) {
    if (!q.empty()) q += "&";
    q += Escape(k) + "=" + Escape(v);
  }
  return q;
}

inline Reply Send(utils::WebPage& wp) {
  Reply r;
  utils::Status s = wp.DoRequest();
  if (!s.ok()) r.error = s.message();
  r.status = wp.StatusCode;
  r.body = wp.RespBody;
  r.header = wp.RespHeader;
  return r;
}

inline Reply Get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  utils::WebPage wp;
  wp.Url = url;
  wp.Method = "GET";
  for (const auto& [k, v] : headers) wp.SetHeader(k, v);
  return Send(wp);
}

// The pairs travel in the body alone, so a token given here is a body field and not a query value;
// the routes tell the two apart.
inline Reply PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& kv) {
  utils::WebPage wp;
  wp.Url = url;
  wp.Method = "POST";
  wp.BodyType = "application/x-www-form-urlencoded";
  wp.Body = std::make_shared<utils::StringReader>(Query(kv));
  return Send(wp);
}

struct Part {
  std::string field, filename, content;
};

// Names, file names and contents go in raw, which lets a test put a line break or a NUL into a
// file name. A double quote in a name, or the boundary inside a content, would break the framing.
inline Reply PostMultipart(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                           const std::vector<Part>& files) {
  const std::string boundary = "zorvtestboundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  for (const auto& p : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" +
            p.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  utils::WebPage wp;
  wp.Url = url;
  wp.Method = "POST";
  wp.BodyType = "multipart/form-data; boundary=" + boundary;
  wp.Body = std::make_shared<utils::StringReader>(std::move(body));
  return Send(wp);
}

// bytesSent counts what the kernel accepted, which can be more than the server read, because
// socket buffers lie between.
struct HugeReply {
  Reply reply;
  uint64_t bytesSent = 0;  // of the body, before the server stopped taking it
};

// A multipart POST to 127.0.0.1:port whose file part `field` is `partBytes` zero bytes, sent
// as long as the server takes them (at most 60 s), while the reply is read as it comes.
inline HugeReply PostHugePart(uint16_t port, const std::string& target, const std::string& field, uint64_t partBytes,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string boundary = "zorvhugeboundary0123456789";
  std::string head;
  for (const auto& [k, v] : fields)
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
          "\"; filename=\"huge\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Built before anything is sent, because Content-Length must count head, part and tail.
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  HugeReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.reply.error = "connect failed";
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                        boundary + "\r\nContent-Length: " + std::to_string(head.size() + partBytes + tail.size()) +
                        "\r\n\r\n" + head;
  std::string raw;
  // Receiving on its own thread catches a refusal that arrives while the body is still going out.
  // Once the reply is complete, the shutdown makes a blocked or later send fail, which ends the
  // send loop.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, size_t(n));
      size_t end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = raw.find("Content-Length: ");
        // The cl < end test ignores a match inside the body. "Content-Length: " is 16 characters,
        // and 4 more skip the blank line after the headers.
        if (cl != std::string::npos && cl < end &&
            raw.size() >= end + 4 + std::stoul(raw.substr(cl + 16)))
          break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; a SIGPIPE would end
  // the whole test process.
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
  const std::string zeros(1 << 20, '\0');
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ok && out.bytesSent < partBytes && std::chrono::steady_clock::now() < until) {
    size_t n = size_t(std::min<uint64_t>(zeros.size(), partBytes - out.bytesSent));
    ssize_t w = ::send(fd, zeros.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    out.bytesSent += uint64_t(w);
  }
  // The closing boundary goes out only after a complete part; after a cut it would stand in the
  // middle of the declared body.
  if (out.bytesSent == partBytes) (void)::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
  // raw is filled by the reader without a lock, so it may be looked at only after the join.
  reader.join();
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
    out.reply.error = "no reply";
    return out;
  }
  // "HTTP/1.1 " is 9 characters, so the three status digits start at index 9.
  out.reply.status = std::stoi(raw.substr(9, 3));
  out.reply.body = raw.substr(end + 4);
  return out;
}

}  // namespace contenttest
