// WebPage: the one record through which both programs make HTTP requests (cloud, object
// store, transcoding service, device portals). Fill in the request fields, call one send
// operation, read the results from the same record. One WebPage serves one request.
//
//   utils::WebPage wp;
//   wp.Url = "http://host/api"; wp.Method = "POST"; wp.BodyType = "application/json";
//   wp.Body = std::make_shared<utils::StringReader>(json);
//   if (auto err = wp.DoRequest(); !err.ok()) ...;   // any status is a successful exchange
//   if (auto err = wp.CheckErr("commit"); !err.ok()) ...;
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/files.h"
#include "utils/status.h"

namespace utils {

// Header map with canonical keys ("content-type" -> "Content-Type"), several values each.
class HttpHeader {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  static std::string CanonicalKey(std::string_view name);

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // First value, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Empty() const { return m_.empty(); }

  const Map& All() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

 private:
  Map m_;
};

// One cookie that a response sets ("Set-Cookie").
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string RawExpires;
  int MaxAge = 0;  // 0: not given; <0: "Max-Age=0" or negative (delete now)
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;
  std::string Raw;
};

class WebPage {
 public:
  // ---- request ----
  std::string Url;
  std::string Method;  // "" is GET
  // Limit of the whole exchange (reading of the body included); 0 or less: none.
  std::chrono::milliseconds Timeout{0};
  std::string User, Password;  // basic authentication, only when both are non-empty
  // "no": one round trip, a redirect answer returned as it stands; else followed (at most 10).
  std::string FollowRedirects;
  // The request's own header map when set (what the send adds is added to it).
  std::optional<HttpHeader> Header;
  std::string BodyType;  // "Content-Type" when non-empty
  std::shared_ptr<Reader> Body;  // none: empty body
  // The one file part of PostFile (the caller owns and closes it) and its names.
  std::shared_ptr<Reader> File;
  std::string FieldName, FileName;
  std::map<std::string, std::string> Fields;  // form fields sent ahead of the file part

  // ---- results ----
  int StatusCode = 0;
  std::string Status;  // status line text after the protocol: "404 Not Found"
  std::vector<Cookie> Cookies;
  HttpHeader RespHeader;
  std::unique_ptr<ReadCloser> RespReader;  // DoRequestFile: open body, the caller reads and closes
  std::string RespBody;                     // the other sends: the whole body

  bool InsecureSkipVerify = false;  // do not check the server's certificate (this request only)
  // "sha256//<Base64>" of the peer's public key (CURLOPT_PINNEDPUBLICKEY): a peer with another
  // key fails the handshake, certificate checking on or off. Connections are only shared
  // between requests with the same pin.
  std::string PinnedPublicKey;
  // Length of a streamed Body when known: sent with "Content-Length" instead of chunked.
  int64_t BodyLength = -1;

  // DoRequest only: when set, the response body goes to this function piece by piece as it
  // arrives (on the sending thread, with the answer's status code) instead of into RespBody,
  // so that a large body lands once, where the caller wants it; a failure that it returns
  // ends the exchange with that failure. Bodies of followed redirects never reach it.
  std::function<utils::Status(int status, std::string_view piece)> BodySink;

  WebPage();
  ~WebPage();
  WebPage(WebPage&&) noexcept;
  WebPage& operator=(WebPage&&) noexcept;

  // Sends the request and reads the whole response. The status code is not checked.
  utils::Status DoRequest();
  // As DoRequest, leaving the body open in RespReader; the certificate is always checked.
  utils::Status DoRequestFile();
  // As DoRequest through an HTTP proxy ("http://host:port"); the certificate is always checked.
  utils::Status DoRequestWithProxy(const std::string& proxy);
  // Streamed multipart upload of Fields and one file part (File, FieldName, FileName,
  // "application/octet-stream"); the response body stays open in RespReader.
  utils::Status PostFile();
  // Multipart body with its length known ("Content-Length", not chunked), streamed from the
  // files: one file part per entry, field name and file name both the entry's name. A file
  // that cannot be opened fails before anything is sent; a read failure aborts the body
  // before its final boundary.
  utils::Status PostMultiformSync(const std::map<std::string, std::string>& files);
  // Streamed multipart upload: the `form` fields, then one file part per entry of `files`
  // (field name -> path; file name the path's base name). A file that fails to read aborts
  // the body (no final boundary) and its error is returned.
  utils::Status PostMultiform(const std::map<std::string, std::string>& files,
                              const std::map<std::string, std::string>& form = {});

  // Replaces Header with the first value of each given name.
  void AddHeaders(const HttpHeader& h);
  void SetHeader(std::string_view name, std::string value);

  // Decodes RespBody as JSON.
  utils::Status JsonUnmarshal(nlohmann::json& out) const;
  template <class T>
  utils::Status JsonUnmarshal(T& out) const {
    nlohmann::json j;
    if (utils::Status s = JsonUnmarshal(j); !s.ok()) return s;
    try {
      out = j.get<T>();
    } catch (const std::exception& e) {
      return utils::Status::Error(e.what());
    }
    return utils::OkStatus();
  }

  // The "filename" parameter of the response's "Content-Disposition" ("" when absent).
  Result<std::string> GetMulitpartFileName() const;

  // StatusCode >= 300: "<prefix> request failed. status: %d,msg: %s" with the body.
  utils::Status CheckErr(std::string_view prefix) const;
  // As CheckErr; then the body as envelope {"code","msg"}: code != 10200 gives
  // "<prefix> request failed, response status: %d, msg: %s".
  utils::Status CheckErrPro(std::string_view prefix) const;

  struct Exchange;  // internal

 private:
  utils::Status Send(bool stream, bool allowInsecure, const std::string* proxy);

  bool bodyRead_ = false;  // RespBody holds a read body (JsonUnmarshal of none fails)
};

// Opens the files that PostMultiform and PostMultiformSync send; replaceable so that tests can make a read fail
// part-way. An empty function restores plain file opening. Returns the previous one.
using MultipartOpener = std::function<Result<std::unique_ptr<Reader>>(const std::string& path)>;
MultipartOpener SetMultipartOpener(MultipartOpener opener);

// Escaping of names in multipart part headers (backslash and quote).
std::string EscapeQuotes(std::string_view s);

}  // namespace utils
