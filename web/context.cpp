/*
 * Turns the request head that the connection's parser holds into the values handlers ask for,
 * reads the body from the socket on demand and passes replies to the current writer. The
 * constructor copies the head and puts a ConnWriter at the bottom; middlewares may later wrap it.
 * ReadAllBody and ParseForm draw on ReadBody, whose failure is kept in bodyError_ and ends later
 * reads too. Parsed form values are cached, since a body can be taken from the socket only once.
 * Status and Data do nothing once a reply is written, so the first reply stands.
 */
#include "web/context.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "utils/log.h"
#include "utils/strings.h"
#include "web/conn.h"

namespace web {

namespace {

using utils::ToLower;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a "Content-Type" value, lower-cased, without parameters.
std::string MediaType(std::string_view ct) {
  // Without a ';' the position is npos and substr takes the whole value. "Text/Plain ;
  // charset=utf-8" gives "text/plain", the blank before the ';' being trimmed.
  size_t semi = ct.find(';');
  return ToLower(TrimSpace(ct.substr(0, semi)));
}

}  // namespace

Context::Context(Conn& conn) : conn_(conn) { LoadRequest(); }

// The result of unlink is ignored, so a spooled file that a handler has already moved away does no
// harm here.
Context::~Context() {
  for (const auto& f : files_) {
    if (!f.path.empty()) ::unlink(f.path.c_str());
  }
}

// Needs conn_.parser to hold a parsed head. The view t points into target_, so target_ must stay
// unchanged until the path and query are copied out.
void Context::LoadRequest() {
  const auto& req = conn_.parser->get();
  method_ = std::string(req.method_string());
  target_ = std::string(req.target());
  version_ = req.version();
  remoteAddr_ = conn_.remote;
  std::string_view t = target_;
  // Absolute form ("http://host/path") from proxies: keep the path.
  if (t.size() > 7 && (beast::iequals(t.substr(0, 7), "http://") ||
                       (t.size() > 8 && beast::iequals(t.substr(0, 8), "https://")))) {
    size_t start = t.find("://") + 3;
    size_t slash = t.find('/', start);
    size_t q = t.find('?', start);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) {
      t = q == std::string_view::npos ? std::string_view("/") : t.substr(q);
      rawPath_.assign(1, '/');
    } else {
      t = t.substr(slash);
    }
  }
  size_t q = t.find('?');
  if (rawPath_.empty()) rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  bool ok = true;
  path_ = PathUnescape(rawPath_, &ok);
  if (!ok) path_.clear();  // answered 400 by the server
  for (auto& kv : ParseQuery(rawQuery_)) query_.emplace(std::move(kv.first), std::move(kv.second));
  // contentLength_ ends as the declared length, 0 when there is neither a length nor chunking, and
  // -1 for a chunked body or a number stoll rejects or cannot hold.
  auto cl = req.find(bhttp::field::content_length);
  if (cl != req.end()) {
    try {
      contentLength_ = std::stoll(std::string(cl->value()));
    } catch (...) {
      contentLength_ = -1;
    }
  } else if (!req.chunked()) {
    contentLength_ = 0;
  }
  writer_ = std::make_shared<ConnWriter>(conn_, *this, method_ == "HEAD", version_);
}

const Fields& Context::RequestHeaders() const { return conn_.parser->get().base(); }

std::string Context::Header(std::string_view name) const {
  const auto& h = RequestHeaders();
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

std::string Context::Host() const { return Header("Host"); }

std::string Context::ClientIP() const {
  // TrimSpace returns a view into the temporary that Header made, so it is copied to a string
  // within the same statement.
  std::string v = std::string(TrimSpace(Header("X-Real-IP")));
  if (!v.empty()) return v;
  std::string xff = Header("X-Forwarded-For");
  if (!xff.empty()) {
    std::string first(TrimSpace(std::string_view(xff).substr(0, xff.find(','))));
    if (!first.empty()) return first;
  }
  std::string_view r = remoteAddr_;
  if (!r.empty() && r.front() == '[') {
    size_t end = r.find(']');
    return std::string(r.substr(1, end - 1));
  }
  return std::string(r.substr(0, r.rfind(':')));
}

std::string Context::Param(std::string_view name) const {
  if (!name.empty() && (name.front() == ':' || name.front() == '*')) name.remove_prefix(1);
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(std::string_view name) const {
  auto it = query_.find(std::string(name));
  return it == query_.end() ? std::string() : it->second;
}

bool Context::HasQuery(std::string_view name) const { return query_.count(std::string(name)) > 0; }

std::vector<std::string> Context::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  auto r = query_.equal_range(std::string(name));
  for (auto it = r.first; it != r.second; ++it) out.push_back(it->second);
  return out;
}

bool Context::IsMultipart() const {
  auto ct = MediaType(Header("Content-Type"));
  return ct == "multipart/form-data" || ct == "multipart/mixed";
}

bool Context::IsWebSocketUpgrade() const {
  std::string conn = ToLower(Header("Connection"));
  // "Connection" can be a list such as "keep-alive, Upgrade", hence the search within it instead
  // of a comparison.
  return conn.find("upgrade") != std::string::npos && beast::iequals(Header("Upgrade"), "websocket");
}

// Body values are appended before query values, which is what gives them precedence: body "a=1"
// with query "a=2" leaves form_["a"] as {1, 2} and postForm_["a"] as {1}. Query values are merged
// even when reading the body fails.
utils::Status Context::ParseForm() {
  if (formParsed_) return {};
  formParsed_ = true;
  utils::Status st;
  if ((method_ == "POST" || method_ == "PUT" || method_ == "PATCH") &&
      MediaType(Header("Content-Type")) == "application/x-www-form-urlencoded") {
    const size_t kMax = 10u << 20;
    auto body = ReadAllBody(kMax);
    if (!body.ok()) {
      st = body.status();
    } else {
      for (auto& kv : ParseQuery(*body)) {
        postForm_[kv.first].push_back(kv.second);
        form_[kv.first].push_back(std::move(kv.second));
      }
    }
  }
  for (const auto& kv : query_) form_[kv.first].push_back(kv.second);
  return st;
}

utils::Status Context::ParseMultipartForm() {
  // Runs first so that query values precede multipart fields of the same name; it leaves a
  // multipart body unread, as the content type does not match.
  ParseForm();
  if (multipartParsed_) return multipartStatus_;
  multipartParsed_ = true;
  multipartStatus_ = ParseMultipartFormImpl();
  return multipartStatus_;
}

const std::map<std::string, std::vector<std::string>>& Context::Form() {
  if (IsMultipart()) ParseMultipartForm();
  else ParseForm();
  return form_;
}

std::string Context::FormValue(std::string_view name) {
  const auto& f = Form();
  auto it = f.find(std::string(name));
  return it == f.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Context::HasFormValue(std::string_view name) {
  const auto& f = Form();
  return f.count(std::string(name)) > 0;
}

std::string Context::PostFormValue(std::string_view name) {
  Form();
  auto it = postForm_.find(std::string(name));
  return it == postForm_.end() || it->second.empty() ? std::string() : it->second.front();
}

// The pointer refers to an element of files_, so it must not outlive this context.
const web::FormFile* Context::FormFile(std::string_view field) {
  if (!ParseMultipartForm().ok()) return nullptr;  // a cut or malformed body has no parts
  for (const auto& f : files_)
    if (f.field == field) return &f;
  return nullptr;
}

const std::vector<web::FormFile>& Context::FormFiles() {
  ParseMultipartForm();
  return files_;
}

bool Context::BodyDone() const { return conn_.parser->is_done(); }

void Context::TooLarge() {
  bodyTooLarge_ = true;
  bodyError_ = utils::Status::Error("http: request body too large");
  CloseAfterReply();
  // A reply already begun is left alone. Otherwise "Connection" is set before the body is written,
  // because the header may go out with the first body bytes.
  if (!Written()) {
    SetHeader("Connection", "close");
    String(413, "413 Request Entity Too Large");
  }
}

long Context::ReadBody(char* dst, size_t n) {
  if (!bodyError_.ok()) return -1;
  auto& p = *conn_.parser;
  if (p.is_done()) return 0;
  if (n == 0) return 0;
  if (!bodyStarted_) {
    bodyStarted_ = true;
    // The parser reads at most what the connection buffer can hold; left at the size of the
    // request head, a large body would come in 512-byte reads.
    if (conn_.buf.capacity() < 65536) conn_.buf.reserve(65536);
    // A declared length above the limit is refused before "100 Continue" is sent, so a waiting
    // client need not send the body.
    if (bodyLimit_ > 0 && contentLength_ > 0 && static_cast<uint64_t>(contentLength_) > bodyLimit_) {
      TooLarge();
      return -1;
    }
    auto e = p.get().find(bhttp::field::expect);
    // The interim reply must precede the first read, as the client may hold the body back until it
    // arrives; it cannot follow a final header already sent.
    if (e != p.get().end() && beast::iequals(e->value(), "100-continue") && version_ >= 11 &&
        !writer_->Committed()) {
      conn_.Send("HTTP/1.1 100 Continue\r\n\r\n");
      conn_.continueSent = true;
    }
  }
  for (;;) {
    p.get().body().data = dst;
    p.get().body().size = n;
    p.get().body().more = true;
    boost::system::error_code ec;
    bhttp::read_some(conn_.sock, conn_.buf, p, ec);
    // need_buffer only reports that dst is full, which is a normal end of one read.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyError_ = utils::Status::Errorf("http: reading request body: {}", ec.message());
      CloseAfterReply();
      return -1;
    }
    // The parser lowers size to the room left: n = 4096 with 1000 left means 3096 bytes arrived.
    // Zero bytes without the end, as when only chunk framing was consumed, goes round again.
    size_t got = n - p.get().body().size;
    if (got > 0) {
      bodyRead_ += got;
      // Catches bodies with no declared length. Exactly bodyLimit_ bytes still pass.
      if (bodyLimit_ > 0 && bodyRead_ > bodyLimit_) {
        TooLarge();
        return -1;
      }
      return static_cast<long>(got);
    }
    if (p.is_done()) return 0;
  }
}

utils::Result<std::string> Context::ReadAllBody(size_t maxBytes) {
  std::string out;
  // Capped by maxBytes, so a huge declared length cannot force a larger allocation.
  if (contentLength_ > 0) out.reserve(std::min<uint64_t>(contentLength_, maxBytes));
  char tmp[16 * 1024];
  for (;;) {
    long n = ReadBody(tmp, sizeof tmp);
    if (n < 0) return bodyError_;
    if (n == 0) break;
    // Checked before appending, so out never exceeds maxBytes. The unread rest makes the
    // connection unfit for another request; no 413 is written here, unlike in TooLarge.
    if (out.size() + n > maxBytes) {
      CloseAfterReply();
      return utils::Status::Error("http: request body too large");
    }
    out.append(tmp, n);
  }
  return out;
}

// A CR or LF in a reply header would end the header line and let the rest of the text
// (a stored name, a client's value) stand as headers of its own.
bool Context::AcceptHeader(std::string_view name, std::string_view value) {
  if (headerRefused_) return false;
  if (name.find_first_of("\r\n") == std::string_view::npos &&
      value.find_first_of("\r\n") == std::string_view::npos)
    return true;
  headerRefused_ = true;
  utils::LogError("http: reply header \"{}\" of {} {} refused: it holds CR or LF", HeaderSafeName(name),
                method_, path_);
  CloseAfterReply();
  // Reset works only while nothing is on the wire and keeps the headers, so they are cleared
  // separately. Choosing 500 makes Written true, which turns later Status and Data calls into
  // no-ops. The length is set on the writer directly because SetHeader now refuses everything.
  if (writer_->Reset()) {
    writer_->Header().clear();
    writer_->WriteHeader(500);
    writer_->Header().set(bhttp::field::content_length, "0");
  } else {
    AbortConnection();
  }
  return false;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (AcceptHeader(name, value)) writer_->Header().set(name, value);
}
void Context::AddHeader(std::string_view name, std::string_view value) {
  if (AcceptHeader(name, value)) writer_->Header().insert(name, value);
}
void Context::DelHeader(std::string_view name) { writer_->Header().erase(name); }
std::string Context::ResponseHeader(std::string_view name) {
  auto& h = writer_->Header();
  auto it = h.find(name);
  return it == h.end() ? std::string() : std::string(it->value());
}

void Context::Status(int code) {
  if (Written()) return;
  writer_->WriteHeader(code);
  writer_->Header().erase(bhttp::field::content_type);
  writer_->Header().set(bhttp::field::content_length, "0");
}

void Context::Data(int code, std::string_view contentType, std::string_view bytes) {
  if (Written()) return;
  writer_->WriteHeader(code);
  if (!contentType.empty()) writer_->Header().set(bhttp::field::content_type, contentType);
  // Set before Write, which may send the header. An empty contentType leaves any "Content-Type"
  // set earlier in place.
  writer_->Header().set(bhttp::field::content_length, std::to_string(bytes.size()));
  writer_->Write(bytes);
}

void Context::String(int code, std::string_view text) {
  Data(code, "text/plain; charset=utf-8", text);
}

void Context::JSON(int code, std::string_view jsonText) {
  Data(code, "application/json; charset=utf-8", jsonText);
}

// The pointer survives Set calls for other keys, since std::map does not move its elements; Set on
// the same key replaces the value behind it.
const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::Finish() { writer_->Finish(); }

}  // namespace web
