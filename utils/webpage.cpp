// The request record: what a caller fills in, its sending, and the answer as it reads it.
#include "utils/webpage.h"

#include <openssl/evp.h>

#include <memory>
#include <thread>

#include "utils/jsonparse.h"
#include "utils/strings.h"
#include "utils/webpage_internal.h"

namespace utils {

using namespace webpage_internal;

namespace {

std::string Base64(std::string_view in) {
  // Every started group of 3 bytes becomes 4 characters, plus one for the NUL that EVP_EncodeBlock
  // appends. Five input bytes reserve 4 * 2 + 1 = 9; the call returns 8, and the resize drops the
  // NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// Splits at ";" first, then reads the first part as name and value and the rest as attributes in
// any letter case. "sid=a; Path=/; Max-Age=60" gives Name "sid", Value "a", Path "/" and MaxAge
// 60. No "=" in the first part or a name that is no token gives no cookie; unknown attributes are
// skipped.
std::optional<Cookie> ParseSetCookie(const std::string& line) {
  std::vector<std::string_view> parts;
  std::string_view rest = Trim(line, " ");
  while (true) {
    size_t i = rest.find(';');
    parts.push_back(Trim(rest.substr(0, i), " "));
    if (i == std::string_view::npos) break;
    rest = rest.substr(i + 1);
  }
  std::string_view first = parts[0];
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.Name = std::string(Trim(first.substr(0, eq), " "));
  if (!IsToken(c.Name)) return std::nullopt;
  std::string_view v = first.substr(eq + 1);
  // The size test keeps a value that is a single quote from counting as its own closing quote.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  c.Value = std::string(v);
  c.Raw = line;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view a = parts[i];
    if (a.empty()) continue;
    std::string_view val;
    if (size_t e = a.find('='); e != std::string_view::npos) {
      val = a.substr(e + 1);
      a = a.substr(0, e);
    }
    const std::string key = utils::ToLower(a);
    if (key == "samesite") {
      c.SameSite = std::string(val);
    } else if (key == "secure") {
      c.Secure = true;
    } else if (key == "httponly") {
      c.HttpOnly = true;
    } else if (key == "domain") {
      c.Domain = std::string(val);
    } else if (key == "max-age") {
      try {
        int secs = std::stoi(std::string(val));
        // A nonzero number with a leading zero, such as "060", is ignored and MaxAge stays 0, "not
        // given". A plain "0" passes on and becomes -1, delete now. Text that stoi rejects, or a
        // number too large for int, ends in the empty catch with the same effect as no attribute.
        if (secs != 0 && !val.empty() && val[0] == '0') continue;
        c.MaxAge = secs <= 0 ? -1 : secs;
      } catch (...) {
      }
    } else if (key == "expires") {
      c.RawExpires = std::string(val);
    } else if (key == "path") {
      c.Path = std::string(val);
    }
  }
  return c;
}

}  // namespace

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}


std::string HttpHeader::CanonicalKey(std::string_view name) {
  // A name with a character outside the token set is kept as it is, so it is found again only
  // under the same spelling.
  for (char c : name)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c)))
              : char(std::tolower(static_cast<unsigned char>(c)));
    // The letter after each hyphen is raised: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void HttpHeader::Add(std::string_view name, std::string value) {
  m_[CanonicalKey(name)].push_back(std::move(value));
}
void HttpHeader::Set(std::string_view name, std::string value) {
  m_[CanonicalKey(name)] = {std::move(value)};
}
void HttpHeader::Del(std::string_view name) { m_.erase(CanonicalKey(name)); }
std::string HttpHeader::Get(std::string_view name) const {
  auto it = m_.find(CanonicalKey(name));
  // An absent name and an empty first value both give ""; Has tells them apart.
  return it == m_.end() || it->second.empty() ? "" : it->second.front();
}
std::vector<std::string> HttpHeader::Values(std::string_view name) const {
  auto it = m_.find(CanonicalKey(name));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}
bool HttpHeader::Has(std::string_view name) const { return m_.count(CanonicalKey(name)) > 0; }

namespace {

// The open response body of DoRequestFile; closing it ends the transfer.
class StreamBody : public ReadCloser {
 public:
  StreamBody(std::shared_ptr<WebPage::Exchange> ex, std::thread t) : ex_(std::move(ex)), t_(std::move(t)) {}
  ~StreamBody() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return ClosedPipe();
    return ex_->pipe->Read(buf, n);
  }
  // The join comes last: the flag, the closed pipe and the wake-up first tell the sending thread
  // to stop, since a thread still waiting on the pipe would hold up the join. Later calls do
  // nothing, so the destructor can follow an explicit Close.
  Status Close() override {
    if (closed_) return OkStatus();
    closed_ = true;
    ex_->cancel = true;
    ex_->pipe->CloseRead();
    ex_->Wake();
    if (t_.joinable()) t_.join();
    return OkStatus();
  }

 private:
  std::shared_ptr<WebPage::Exchange> ex_;
  std::thread t_;
  bool closed_ = false;
};

}  // namespace

// ---- WebPage ----

WebPage::WebPage() = default;
WebPage::~WebPage() = default;
WebPage::WebPage(WebPage&&) noexcept = default;
WebPage& WebPage::operator=(WebPage&&) noexcept = default;

// Common path of the three DoRequest calls. It copies the request into an Exchange, then either
// runs that on the calling thread and keeps the whole body, or runs it on a thread of its own and
// returns once the head is there, leaving the body to RespReader.
utils::Status WebPage::Send(bool stream, bool allowInsecure, const std::string* proxy) {
  HttpHeader local;
  // With Header set, the authorization and content type are written into the caller's own map and
  // remain there after the send; otherwise they go into a temporary one.
  HttpHeader& h = Header ? *Header : local;
  if (!User.empty() && !Password.empty()) h.Set("Authorization", "Basic " + Base64(User + ":" + Password));
  if (!BodyType.empty()) h.Set("Content-Type", BodyType);

  auto ex = std::make_shared<Exchange>();
  ex->method = Method;
  ex->url = Url;
  ex->header = h;
  ex->body = Body;
  // In-memory bodies have a known length, go out without a copy and can be sent again after
  // a 307/308. The caller's reader counts as read, as a streamed one would.
  if (auto* sr = dynamic_cast<StringReader*>(Body.get())) {
    // The view must be taken before the skip, which leaves nothing to peek at.
    ex->memBody = sr->Peek();
    sr->Skip(sr->Remaining());
  } else if (auto* vr = dynamic_cast<ViewReader*>(Body.get())) {
    ex->memBody = vr->Peek();
    vr->Skip(vr->Remaining());
  }
  // The real size of an in-memory body wins over BodyLength, which counts only for other readers.
  if (ex->memBody) ex->bodyLen = int64_t(ex->memBody->size());
  else if (Body && BodyLength >= 0) ex->bodyLen = BodyLength;
  // Every value except "no" follows redirects, the empty default included.
  ex->follow = FollowRedirects != "no";
  ex->timeout = Timeout;
  ex->insecure = allowInsecure && InsecureSkipVerify;
  ex->pin = PinnedPublicKey;
  if (proxy) ex->proxy = *proxy;
  ex->stream = stream;
  if (!stream) ex->sink = BodySink;

  auto takeHead = [&] {
    StatusCode = ex->code;
    Status = ex->status;
    RespHeader = ex->respHeader;
    // Cleared first, so that cookies of an earlier answer do not remain. A line that does not
    // parse is left out here but can still be read in RespHeader.
    Cookies.clear();
    for (const std::string& line : RespHeader.Values("Set-Cookie"))
      if (auto c = ParseSetCookie(line)) Cookies.push_back(std::move(*c));
  };

  if (!stream) {
    utils::Status s = ex->Run();
    // A nonzero code means that a head arrived. If the exchange failed after that, the caller
    // still gets status and headers, but the body is not taken over and bodyRead_ is not set.
    if (ex->code != 0) takeHead();
    if (!s.ok()) return s;
    RespBody = std::move(ex->bodyBuf);
    bodyRead_ = true;
    return utils::OkStatus();
  }

  ex->pipe = std::make_shared<Pipe>();
  // The pipe is set before the thread starts, because the thread may use it at once. The lambda
  // holds its own shared pointer, so the Exchange outlives this call and even the record.
  std::thread t([ex] { ex->Finish(ex->Run()); });
  std::unique_lock<std::mutex> l(ex->mu);
  // Waiting for `finished` as well matters when the connection fails before any head; otherwise
  // this would wait for ever.
  ex->cv.wait(l, [&] { return ex->headDelivered || ex->finished; });
  if (!ex->headDelivered) {
    // Released before the join so that the thread can still take the mutex on its way out. After
    // the join its result can be read without the lock.
    l.unlock();
    t.join();
    if (ex->code != 0) takeHead();
    return ex->result;
  }
  l.unlock();
  takeHead();
  // From here the reader owns the thread: closing or destroying RespReader, or destroying the
  // record, stops the transfer and waits for it.
  RespReader = std::make_unique<StreamBody>(ex, std::move(t));
  return utils::OkStatus();
}

// The only send that passes allowInsecure, so InsecureSkipVerify has no effect on the two below.
utils::Status WebPage::DoRequest() { return Send(false, true, nullptr); }

utils::Status WebPage::DoRequestFile() { return Send(true, false, nullptr); }

utils::Status WebPage::DoRequestWithProxy(const std::string& proxy) { return Send(false, false, &proxy); }

void WebPage::AddHeaders(const HttpHeader& h) {
  // Built apart and assigned at the end, so `h` may be this record's own Header. Names without
  // values are dropped.
  HttpHeader fresh;
  for (const auto& [k, v] : h)
    if (!v.empty()) fresh.Set(k, v.front());
  Header = std::move(fresh);
}

void WebPage::SetHeader(std::string_view name, std::string value) {
  if (!Header) Header = HttpHeader();
  Header->Set(name, std::move(value));
}

utils::Status WebPage::JsonUnmarshal(nlohmann::json& out) const {
  // Set only by a completed send that was not streamed, so after DoRequestFile alone this fails.
  // An empty body that was read passes this test and goes to the parser.
  if (!bodyRead_) return utils::Status::Error("Webpage: can not unmarshal nil response body.");
  try {
    out = utils::ParseJson(RespBody);
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
  return utils::OkStatus();
}

// Parses the whole header before looking for the name, so a malformed parameter anywhere gives an
// error even if the file name itself was readable. A missing header or parameter gives "" and no
// error.
Result<std::string> WebPage::GetMulitpartFileName() const {
  const std::string v = RespHeader.Get("Content-Disposition");
  if (v.empty()) return std::string();
  std::string_view rest = v;
  size_t semi = rest.find(';');
  std::string_view type = Trim(rest.substr(0, semi), " \t");
  if (type.empty()) return utils::Status::Error("mime: no media type");
  {
    size_t slash = type.find('/');
    if (!IsToken(type.substr(0, slash)) ||
        (slash != std::string_view::npos && !IsToken(type.substr(slash + 1))))
      return utils::Status::Error("mime: expected token after slash");
  }
  std::map<std::string, std::string> params;
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  // Each round takes one key=value and the ";" after it, so a trailing ";" is accepted.
  while (!Trim(rest, " \t").empty()) {
    rest = Trim(rest, " \t");
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return utils::Status::Error("mime: invalid media parameter");
    std::string key = utils::ToLower(Trim(rest.substr(0, eq), " \t"));
    if (!IsToken(key)) return utils::Status::Error("mime: invalid media parameter");
    rest = Trim(rest.substr(eq + 1), " \t");
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // The backslash is dropped and the next character taken literally, so an escaped quote
        // does not end the value: "a\"b" yields a"b.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return utils::Status::Error("mime: invalid media parameter");
      rest = rest.substr(i);
    } else {
      // An unquoted value ends at the first character that is no token character. For filename=a
      // b.zip the value is "a", and the "b" where a ";" is due makes the header invalid.
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(static_cast<unsigned char>(rest[end]))) ++end;
      if (end == 0) return utils::Status::Error("mime: invalid media parameter");
      value = std::string(rest.substr(0, end));
      rest = rest.substr(end);
    }
    rest = Trim(rest, " \t");
    if (!rest.empty()) {
      if (rest[0] != ';') return utils::Status::Error("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    // Keys are already lower-case, so "FileName=a; filename=b" counts as a duplicate.
    if (params.count(key)) return utils::Status::Error("mime: duplicate parameter name");
    params[key] = value;
  }
  // The plain form wins when both are present.
  if (auto it = params.find("filename"); it != params.end()) return it->second;
  if (auto it = params.find("filename*"); it != params.end()) {
    // RFC 5987: charset'language'percent-encoded
    const std::string& ext = it->second;
    // For UTF-8''%41.txt the quotes are at 5 and 6, decoding starts at 7 and gives "A.txt". The
    // charset is not looked at: the decoded bytes are returned as they are. With fewer than two
    // quotes the result is "".
    size_t q1 = ext.find('\''), q2 = q1 == std::string::npos ? q1 : ext.find('\'', q1 + 1);
    if (q2 != std::string::npos) {
      std::string out;
      for (size_t i = q2 + 1; i < ext.size(); ++i) {
        // Both digits must lie within the string and be hexadecimal, so stoi cannot throw; a "%"
        // that fails this, as in a final "%4", is copied unchanged.
        if (ext[i] == '%' && i + 2 < ext.size() + 0 && std::isxdigit(static_cast<unsigned char>(ext[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(ext[i + 2]))) {
          out += char(std::stoi(ext.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += ext[i];
        }
      }
      return out;
    }
  }
  return std::string();
}

utils::Status WebPage::CheckErr(std::string_view prefix) const {
  // Meaningful only after an answer has arrived: StatusCode is 0 before that and passes.
  if (StatusCode >= 300)
    return utils::Status::Errorf("{} request failed. status: {},msg: {}", prefix, StatusCode, RespBody);
  return utils::OkStatus();
}

utils::Status WebPage::CheckErrPro(std::string_view prefix) const {
  if (StatusCode > 299)
    return utils::Status::Errorf("{} request failed. status: {},msg: {}", prefix, StatusCode, RespBody);
  nlohmann::json j;
  try {
    j = utils::ParseJson(RespBody);
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
  // An absent or null code stays 0 and so fails the last check: the bodies "{}" and "null" both
  // report response status 0.
  long long code = 0;
  std::string msg;
  try {
    if (j.is_object()) {
      if (j.contains("code") && !j["code"].is_null()) {
        const nlohmann::json& c = j["code"];
        // A code above INT64_MAX does not decode, rather than wrap round to a negative code; nor
        // does a number with a fraction or an exponent, which a cast would cut to 10200.
        int64_t whole = 0;
        if (c.is_number_float() || (c.is_number_integer() && !utils::JsonInt64(c, whole))) {
          return utils::Status::Errorf("json: cannot unmarshal number {} into field code of type int", c.dump());
        }
        // A string in "code" makes get throw, and the catch below turns that into an error status;
        // a "msg" that is not a string ends the same way.
        code = c.is_number_integer() ? whole : c.get<long long>();
      }
      if (j.contains("msg") && !j["msg"].is_null()) msg = j["msg"].get<std::string>();
    } else if (!j.is_null()) {
      return utils::Status::Error("json: cannot unmarshal into the response envelope");
    }
  } catch (const std::exception& e) {
    return utils::Status::Error(e.what());
  }
  if (code != 10200)
    return utils::Status::Errorf("{} request failed, response status: {}, msg: {}", prefix, code, msg);
  return utils::OkStatus();
}

}  // namespace utils
