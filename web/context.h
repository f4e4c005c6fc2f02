// One HTTP call as handlers see it: the request (method, path, headers, named segments, query,
// form values, body, multipart files) and the reply (headers, status, body writers).
//
// The handler has the connection's socket to itself while it runs and may block (wait on a
// transfer, run ffmpeg) for as long as it needs without holding up any other request (see
// server.h). The body is read from the socket only when the handler asks for it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "utils/status.h"

struct stat;

namespace web {

using Fields = boost::beast::http::fields;

// Standard reason phrase of a status code ("OK", "Not Found", ...); "" for an unknown code.
std::string_view StatusText(int code);

// The sink of the reply bytes. Middlewares may wrap the writer of a call (gzip does) through
// Context::SetWriter; the wrapper forwards to the writer it replaced.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Reply headers; changes after the header went out are ignored.
  virtual Fields& Header() = 0;
  // Chooses the status. The header goes out with the first body bytes, Flush or Finish.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (chooses 200 when no status was chosen). False once the connection
  // has failed; the rest of the reply is then dropped.
  virtual bool Write(std::string_view data) = 0;
  // Sends what is pending, the header included.
  virtual bool Flush() = 0;
  // Ends the reply (the server calls it after the chain returns; calling it twice is harmless).
  virtual bool Finish() = 0;
  virtual int Status() const = 0;         // chosen status, 200 when none was chosen yet
  virtual bool Written() const = 0;       // a status was chosen or body bytes were written
  virtual bool Committed() const = 0;     // the header is on the wire
  virtual uint64_t Size() const = 0;      // body bytes handed to this writer
  virtual bool Failed() const = 0;        // a write to the connection failed
  // Drops everything written so far when none of it is on the wire yet (status, body, gzip
  // state; headers stay as they are). False once the header went out.
  virtual bool Reset() = 0;
  // Sends `length` bytes of a file from `offset` as body bytes straight from the descriptor
  // (sendfile). Empty when this writer cannot (it changes the bytes, or the reply is not sent
  // as they are): the caller then writes them; false once the connection failed.
  virtual std::optional<bool> SendFile(int /*fd*/, int64_t /*offset*/, int64_t /*length*/) {
    return std::nullopt;
  }
};

// A file part of a multipart form, spooled to a temporary file that is removed when the call
// ends (a handler that keeps the content moves the file away first).
struct FormFile {
  std::string field;        // form field name
  std::string filename;     // file name as the client sent it (may be empty)
  std::string contentType;  // the part's "Content-Type", "" when absent
  std::string path;         // the temporary file holding the content
  uint64_t size = 0;        // bytes stored
  Fields header;            // every header of the part
};

// Outcome of Context::File.
enum class FileReply {
  kSent,        // the reply (200, 206, 304, 412 or 416) went out completely
  kOpenFailed,  // the file could not be opened or is not a regular file; nothing was written
  kSendFailed,  // the connection failed while sending
};

class Conn;  // the server side of one connection (server.cpp)

class Context {
 public:
  Context(Conn& conn);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }          // percent-decoded, no query
  const std::string& RawPath() const { return rawPath_; }    // as sent, no query
  const std::string& RequestURI() const { return target_; }  // path and query as sent
  const std::string& RawQuery() const { return rawQuery_; }
  unsigned Version() const { return version_; }              // 11 for HTTP/1.1
  // First value of a request header ("" when absent); names are case-insensitive.
  std::string Header(std::string_view name) const;
  const Fields& RequestHeaders() const;
  std::string Host() const;
  // "ip:port" of the peer, and the client address: "X-Real-IP", else the first entry of
  // "X-Forwarded-For", else the peer's IP.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  std::string ClientIP() const;

  // Named segment of the matched route: Param("app") or Param(":app"); "" when absent.
  std::string Param(std::string_view name) const;
  const std::map<std::string, std::string>& Params() const { return params_; }
  void SetParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }
  const std::string& RoutePattern() const { return routePattern_; }  // "" when no route matched
  void SetRoutePattern(std::string p) { routePattern_ = std::move(p); }

  // URL query values (never reads the body). First value wins.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;

  // Form values: a URL-encoded body's values first, then the query's, then the fields of a
  // multipart body (read on first use, like FormFile). First value wins; "" when absent.
  std::string FormValue(std::string_view name);
  bool HasFormValue(std::string_view name);
  // Body values alone (URL-encoded or multipart fields).
  std::string PostFormValue(std::string_view name);
  // Reads a URL-encoded body (at most 10 MiB); other bodies are left unread. Idempotent. Fails
  // ("invalid URL escape") when the query or that body holds a bad %-escape; the values are
  // still taken, the bad escape as sent.
  utils::Status ParseForm();
  // Reads a multipart body: fields to memory (at most 10 MiB together), every file part to a
  // temporary file. Idempotent; fails when the body is not multipart or is malformed.
  utils::Status ParseMultipartForm();
  bool IsMultipart() const;
  // Largest file part that ParseMultipartForm spools (0 = none, the default). A part that grows
  // past it stops the reading of the body there (at most maxBytes + 1 bytes of it are spooled)
  // and fails the parse; FilePartTooLarge then tells the route why. Set before the body is read.
  void SetFilePartLimit(uint64_t maxBytes) { filePartLimit_ = maxBytes; }
  bool FilePartTooLarge() const { return filePartTooLarge_; }
  // First file part of that field name, parsing the multipart body first; nullptr when none.
  const web::FormFile* FormFile(std::string_view field);
  const std::vector<web::FormFile>& FormFiles();  // every file part, in body order
  // All form values (ParseForm / ParseMultipartForm results), in precedence order per key.
  const std::map<std::string, std::vector<std::string>>& Form();

  // Body, streamed from the socket. A client that sent "Expect: 100-continue" gets
  // "100 Continue" on the first read. Limit: SetBodyLimit (0 = none, the default); a body
  // above it fails the read and is answered 413 (the connection then closes).
  void SetBodyLimit(uint64_t maxBytes) { bodyLimit_ = maxBytes; }
  uint64_t BodyLimit() const { return bodyLimit_; }
  // Reads up to n body bytes: >0 bytes read, 0 at the end of the body, -1 on failure.
  long ReadBody(char* dst, size_t n);
  utils::Result<std::string> ReadAllBody(size_t maxBytes = 64u << 20);
  bool BodyTooLarge() const { return bodyTooLarge_; }
  uint64_t BodyBytesRead() const { return bodyRead_; }
  const utils::Status& BodyError() const { return bodyError_; }
  // Content-Length of the request, -1 when not given (chunked or none).
  int64_t ContentLength() const { return contentLength_; }
  bool IsWebSocketUpgrade() const;

  // ---- reply ----
  ResponseWriter& Writer() { return *writer_; }
  std::shared_ptr<ResponseWriter> WriterPtr() { return writer_; }
  void SetWriter(std::shared_ptr<ResponseWriter> w) { writer_ = std::move(w); }
  Fields& ResponseHeaders() { return writer_->Header(); }
  // A name or value holding CR or LF is refused: it is logged, the reply becomes a bare 500
  // (or the connection is cut when the header is on the wire already), and later header
  // changes and body bytes of this call are dropped, so no broken header ever goes out.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  bool HeaderRefused() const { return headerRefused_; }
  void DelHeader(std::string_view name);
  std::string ResponseHeader(std::string_view name);

  // Bare status, no body ("Content-Length: 0").
  void Status(int code);
  // "text/plain; charset=utf-8".
  void String(int code, std::string_view text);
  // Pre-encoded JSON text, "application/json; charset=utf-8".
  void JSON(int code, std::string_view jsonText);
  // Raw bytes under a content type of their own.
  void Data(int code, std::string_view contentType, std::string_view bytes);
  // A file with ranges ("Range", "If-Range") and conditional requests ("If-Match",
  // "If-Unmodified-Since", "If-None-Match", "If-Modified-Since"); "Last-Modified", "ETag" and
  // "Accept-Ranges" from the file. A "Content-Type" already set is kept, else it follows the
  // extension. On kOpenFailed nothing was written and the caller answers.
  FileReply File(const std::string& path);
  // Same as File for content that is already open (the descriptor stays the caller's); `known`
  // is its fstat when the caller has it already.
  FileReply FileFd(int fd, std::string_view nameForType, const struct ::stat* known = nullptr);

  int StatusCode() const { return writer_->Status(); }
  bool Written() const { return writer_->Written(); }
  // The reply went out without a connection failure so far.
  bool SendOk() const { return !writer_->Failed(); }

  // The connection closes after this call instead of being kept alive.
  void CloseAfterReply() { closeAfter_ = true; }
  bool ClosingAfterReply() const { return closeAfter_; }
  // Drops the connection without completing a reply that is already under way (a failing
  // handler after its header went out), so the client never takes a cut body for a whole one.
  void AbortConnection() { aborted_ = closeAfter_ = true; }
  bool Aborted() const { return aborted_; }

  // ---- per-call values for middlewares ----
  void Set(const std::string& key, std::any v) { values_[key] = std::move(v); }
  const std::any* Get(const std::string& key) const;

  // ---- internal (server, router, websocket) ----
  Conn& Connection() { return conn_; }
  void Finish();
  bool Hijacked() const { return hijacked_; }
  void MarkHijacked() { hijacked_ = true; }
  bool BodyDone() const;
  bool BodyStarted() const { return bodyStarted_; }

 private:
  friend class Conn;
  void LoadRequest();
  void TooLarge();
  utils::Status ParseMultipartFormImpl();
  FileReply ServeContent(int fd, std::string_view nameForType, const struct ::stat* known);
  bool AcceptHeader(std::string_view name, std::string_view value);

  Conn& conn_;
  std::string method_, target_, path_, rawPath_, rawQuery_, remoteAddr_;
  unsigned version_ = 11;
  std::map<std::string, std::string> params_;
  std::string routePattern_;
  std::multimap<std::string, std::string> query_;  // ordered by key, insertion order per key
  bool formParsed_ = false, multipartParsed_ = false, queryBadEscape_ = false;
  utils::Status multipartStatus_, formStatus_;
  std::map<std::string, std::vector<std::string>> form_;      // body values then query values
  std::map<std::string, std::vector<std::string>> postForm_;  // body values
  std::vector<web::FormFile> files_;
  uint64_t bodyLimit_ = 0, bodyRead_ = 0, filePartLimit_ = 0;
  bool filePartTooLarge_ = false;
  int64_t contentLength_ = -1;
  bool bodyStarted_ = false, bodyTooLarge_ = false, closeAfter_ = false, hijacked_ = false;
  bool aborted_ = false, headerRefused_ = false;
  utils::Status bodyError_;
  std::shared_ptr<ResponseWriter> writer_;
  std::map<std::string, std::any> values_;
};

using Handler = std::function<void(Context&)>;
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;

// Percent-decoding of a path ("+" stays) and of a query component ("+" is a space).
std::string PathUnescape(std::string_view s, bool* ok = nullptr);
std::string QueryUnescape(std::string_view s, bool* ok = nullptr);
// Parses "a=1&b=2" into ordered key/value pairs. A bad %-escape ("%zz", a cut "%4") is kept as
// it stands and clears *ok.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw, bool* ok = nullptr);
// "Sun, 06 Nov 1994 08:49:37 GMT"; empty for a time outside the years 1970-9999.
std::string HttpDate(int64_t unixSeconds);
// Parses the three HTTP date forms; -1 when invalid.
int64_t ParseHttpDate(std::string_view s);
// Content type of a file name by its extension ("application/octet-stream" when unknown).
std::string_view ContentTypeByName(std::string_view name);
// A name as it may stand in a reply header (the file name of "Content-Disposition"): every
// byte below 0x20 and 0x7F dropped, so a stored name can neither end the header line nor
// start another one. Every route that sends a file name puts it through this.
std::string HeaderSafeName(std::string_view name);

}  // namespace web
