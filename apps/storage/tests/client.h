// Test client for the content routes: form posts, multipart bodies built by hand (so a test
// can put a token wherever it likes) and plain GETs, on the system's own WebPage.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/files.h"
#include "utils/webpage.h"

namespace contenttest {

// Outcome of one request. Transport errors go to `error`, so a test can tell them from an HTTP
// status that the server chose.
struct Reply {
  int status = 0;
  std::string body;
  utils::HttpHeader header;
  std::string error;  // the request itself failed

  // Parses without exceptions: a body that is not JSON, an empty one included, gives a discarded
  // value that Code() then turns into -1.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The envelope's integer "code", or -1 when the body has none.
  int Code() const {
    auto j = Json();
    return j.is_object() && j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int>() : -1;
  }
};

// Percent-encodes all bytes but letters, digits and "-_.~". "/" is 0x2F, so its halves 2 and 15
// index the digits to give "%2F". The unsigned char keeps bytes above 127 from becoming negative
// indexes.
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

inline std::string Query(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) {
    if (!q.empty()) q += "&";
    q += Escape(k) + "=" + Escape(v);
  }
  return q;
}

// Copies status, body and headers even when the request fails, so the caller sees whatever had
// arrived.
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

// Writes the fields first and the file parts after them. Names and contents go in unescaped, so
// they must not hold quotes, line breaks in names, or the boundary text.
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
  // The two trailing dashes end the body; it is sent even with no parts at all.
  body += "--" + boundary + "--\r\n";
  utils::WebPage wp;
  wp.Url = url;
  wp.Method = "POST";
  wp.BodyType = "multipart/form-data; boundary=" + boundary;
  wp.Body = std::make_shared<utils::StringReader>(std::move(body));
  return Send(wp);
}

}  // namespace contenttest
