// The curl transfer of one request: the round trips, redirects, time limits, and the answer
// streamed to the caller or gathered in memory.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "utils/strings.h"
#include "utils/webpage_internal.h"

namespace utils {

using namespace webpage_internal;

namespace {

// Room made at once for a whole response body that states its length.
constexpr size_t kReserveLimit = size_t(64) << 20;
// curl's receive and send piece size.
constexpr size_t kCurlBufferSize = 256 * 1024;

// "Get", "Post": the operation name that prefixes transport failures.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = utils::ToLower(method);
  op[0] = char(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = utils::ToLower(h);
  }
  if (h) curl_free(h);
  if (u) curl_url_cleanup(u);
  return host;
}

}  // namespace

std::string WebPage::Exchange::Op() const { return OpName(method); }

WebPage::Exchange::~Exchange() {
  if (!easy && !multi) return;
  CurlHandles h;
  h.easy = easy;
  h.multi = multi;
  GiveHandles(poolKey, h);
}

Status WebPage::Exchange::TransportError(CURLcode rc) const {
  std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return Status::Errorf("{} \"{}\": {}", Op(), url, msg);
}

std::optional<Clock::time_point> WebPage::Exchange::CurrentDeadline() const {
  if (timeout.count() <= 0) return std::nullopt;
  if (follow) return deadline;
  if (connectedAt) return *connectedAt + timeout;
  return std::nullopt;
}

void WebPage::Exchange::DeliverHead() {
  std::lock_guard<std::mutex> l(mu);
  headDelivered = true;
  cv.notify_all();
}

void WebPage::Exchange::OnHeadComplete() {
  if (gzipAsked && utils::ToLower(respHeader.Get("Content-Encoding")) == "gzip") {
    // The body reaches the caller decoded, so the encoding and length no longer hold.
    respHeader.Del("Content-Encoding");
    respHeader.Del("Content-Length");
  }
  const bool redirectCode = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  bool follows = follow && redirectCode && !respHeader.Get("Location").empty();
  if (follows && (code == 307 || code == 308) && body && !memBody) follows = false;  // cannot resend
  if (follows && redirects >= 10) {
    tooMany = true;
    redirectHop = true;  // body dropped; the exchange fails
    return;
  }
  redirectHop = follows;
  if (!redirectHop && !stream && !sink) {
    // The whole body lands in one buffer: make room once (a stated length is only a hint,
    // so the room made is bounded).
    const std::string cl = respHeader.Get("Content-Length");
    if (!cl.empty() && cl.size() <= 18 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const size_t n = size_t(std::stoull(cl));
      bodyBuf.reserve(std::min<size_t>(n, kReserveLimit));
    }
  }
  if (!redirectHop && stream) DeliverHead();
}

size_t WebPage::Exchange::HeaderCb(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  std::string_view line(buf, size * n);
  // Trailers after a head already handed to the reader are not ours to change.
  if (ex->headDelivered) return size * n;
  if (line.substr(0, 5) == "HTTP/") {
    ex->respHeader = HttpHeader();
    std::string_view rest = Trim(line);
    size_t sp = rest.find(' ');
    ex->status = sp == std::string_view::npos ? "" : std::string(Trim(rest.substr(sp + 1), " "));
    ex->code = 0;
    for (size_t i = 0; i < 3 && i < ex->status.size() && std::isdigit(static_cast<unsigned char>(ex->status[i])); ++i)
      ex->code = ex->code * 10 + (ex->status[i] - '0');
    return size * n;
  }
  if (Trim(line).empty()) {
    if (ex->code >= 200 || ex->code == 0) ex->OnHeadComplete();  // 1xx: the real head follows
    return size * n;
  }
  std::string_view l = line;
  while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
  size_t colon = l.find(':');
  if (colon != std::string_view::npos)
    ex->respHeader.Add(Trim(l.substr(0, colon), " \t"), std::string(Trim(l.substr(colon + 1), " \t")));
  return size * n;
}

size_t WebPage::Exchange::WriteCb(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  const size_t len = size * n;
  if (ex->redirectHop) return len;
  if (!ex->stream) {
    if (ex->sink) {
      Status s = ex->sink(ex->code, std::string_view(buf, len));
      if (!s.ok()) {
        ex->abortErr = s;
        return 0;
      }
      return len;
    }
    ex->bodyBuf.append(buf, len);
    return len;
  }
  Status s = ex->pipe->Write(std::string_view(buf, len), ex->CurrentDeadline());
  if (!s.ok()) {
    ex->abortErr = ex->pipe && s.message() == ClosedPipe().message()
                       ? Status::Errorf("{} \"{}\": response body closed", ex->Op(), ex->url)
                       : Status::Errorf("{} \"{}\": timeout exceeded while reading the body", ex->Op(), ex->url);
    return 0;
  }
  return len;
}

size_t WebPage::Exchange::ReadCb(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->memBody) {
    const size_t k = std::min(size * n, ex->memBody->size() - ex->memPos);
    std::memcpy(buf, ex->memBody->data() + ex->memPos, k);
    ex->memPos += k;
    return k;
  }
  auto r = ex->body->Read(buf, size * n);
  if (!r.ok()) {
    ex->bodyErr = r.status();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// curl rewinds the body to resend it (a kept connection that the peer had closed).
int WebPage::Exchange::SeekCb(void* p, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->memBody || origin != SEEK_SET || offset < 0 || size_t(offset) > ex->memBody->size())
    return CURL_SEEKFUNC_CANTSEEK;
  ex->memPos = size_t(offset);
  return CURL_SEEKFUNC_OK;
}

int WebPage::Exchange::PrereqCb(void* p, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(p);
  if (!ex->connectedAt) ex->connectedAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int WebPage::Exchange::ProgressCb(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(p);
  if (ex->cancel.load()) {
    ex->abortErr = Status::Errorf("{} \"{}\": response body closed", ex->Op(), ex->url);
    return 1;
  }
  if (auto d = ex->CurrentDeadline(); d && Clock::now() >= *d) {
    ex->abortErr = Status::Errorf("{} \"{}\": i/o timeout", ex->Op(), ex->url);
    return 1;
  }
  return 0;
}

Status WebPage::Exchange::Validate() {
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return Status::Errorf("net/http: invalid method \"{}\"", method);
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme, host, port;
  if (uc == CURLUE_OK) {
    auto part = [&](CURLUPart what, unsigned flags) {
      std::string out;
      char* s = nullptr;
      if (curl_url_get(u, what, &s, flags) == CURLUE_OK && s) out = utils::ToLower(s);
      if (s) curl_free(s);
      return out;
    };
    scheme = part(CURLUPART_SCHEME, 0);
    host = part(CURLUPART_HOST, 0);
    port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  poolKey = scheme + "://" + host + ":" + port + (insecure ? " insecure" : " verified") +
            (pin.empty() ? std::string() : " pin " + pin) + (proxy.empty() ? std::string() : " proxy " + proxy);
  if (uc != CURLUE_OK) return Status::Errorf("parse \"{}\": {}", url, curl_url_strerror(uc));
  if (scheme != "http" && scheme != "https")
    return Status::Errorf("{} \"{}\": unsupported protocol scheme \"{}\"", Op(), url, scheme);
  if (!proxy.empty()) {
    CURLU* pu = curl_url();
    CURLUcode pc = curl_url_set(pu, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(pu);
    if (pc != CURLUE_OK) return Status::Errorf("parse \"{}\": {}", proxy, curl_url_strerror(pc));
  }
  return OkStatus();
}

// One round trip.
Status WebPage::Exchange::Hop(struct curl_slist*& headers) {
  curl_easy_reset(easy);
  errbuf[0] = 0;
  code = 0;
  status.clear();
  respHeader = HttpHeader();
  redirectHop = false;
  connectedAt.reset();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours, see Run
  // A dead peer must not hold a worker for ever.
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ProgressCb);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &PrereqCb);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Larger pieces per callback: blocks of 4 MiB move in fewer socket calls and copies.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(kCurlBufferSize));
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, long(kCurlBufferSize));
  if (insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Checked in the handshake whatever the certificate checking says: a peer with another
  // key fails before any byte of the request leaves.
  if (!pin.empty()) curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  if (!proxy.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (timeout.count() > 0) {
    if (follow) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Status::Errorf("{} \"{}\": i/o timeout", Op(), url);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left.count()));
    } else {
      // Connecting within the limit, then a deadline the limit after the connection
      // (checked by ProgressCb); the curl limit is only a backstop.
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(2 * timeout.count()));
    }
  }
  gzipAsked = !header.Has("Accept-Encoding") && !header.Has("Range") && method != "HEAD";
  if (gzipAsked) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  const bool withBody = body != nullptr || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (body) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &ReadCb);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      if (memBody) {
        memPos = 0;
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &SeekCb);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
      } else {
        // A streamed body cannot be sent twice: it never goes out on a kept connection
        // that the peer may have closed meanwhile.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      }
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
    curl_off_t len = body ? curl_off_t(bodyLen) : 0;
    if (len >= 0) curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, len);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (headers) curl_slist_free_all(headers);
  headers = nullptr;
  for (const auto& [name, values] : header) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;  // ours to set
    for (const std::string& v : values)  // an empty value is written "Name;" for curl
      headers = curl_slist_append(headers, (v.empty() ? name + ";" : name + ": " + v).c_str());
  }
  // Send only what the caller asked for: no default Accept, Expect or Content-Type.
  if (!header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
  if (!header.Has("Expect")) headers = curl_slist_append(headers, "Expect:");
  if (!header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (withBody && body && bodyLen < 0) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = Perform();
  if (rc == CURLE_OK) return OkStatus();
  if (!bodyErr.ok()) return bodyErr;  // the body's own failure, as the caller knows it
  if (!abortErr.ok()) return abortErr;
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return Status::Errorf("{} \"{}\": i/o timeout ({})", Op(), url, errbuf[0] ? errbuf : "timed out");
  return TransportError(rc);
}

// Drives the transfer itself so that a deadline after the connection is kept to the
// millisecond and a reader that closes the body stops it at once.
CURLcode WebPage::Exchange::Perform() {
  if (!multi) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  CURLcode rc = CURLE_OK;
  int running = 1;
  for (;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
      break;
    }
    int waitMs = 1000;
    if (cancel.load()) {
      abortErr = Status::Errorf("{} \"{}\": response body closed", Op(), url);
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (auto d = CurrentDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (left <= 0) {
        abortErr = Status::Errorf("{} \"{}\": i/o timeout", Op(), url);
        rc = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      waitMs = int(std::min<long long>(waitMs, left));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return rc;
}

// Wakes a transfer waiting in Perform (the reader closed the body).
void WebPage::Exchange::Wake() {
  std::lock_guard<std::mutex> l(mu);
  if (multi) curl_multi_wakeup(multi);
}

Status WebPage::Exchange::Run() {
  CurlGlobalInit();
  if (Status s = Validate(); !s.ok()) return s;
  {
    CurlHandles h = TakeHandles(poolKey);
    std::lock_guard<std::mutex> l(mu);
    easy = h.easy;
    multi = h.multi;
  }
  if (!easy || !multi) return Status::Error("curl: cannot make a handle");
  start = Clock::now();
  if (timeout.count() > 0) deadline = start + timeout;
  struct curl_slist* headers = nullptr;
  Status result;
  for (;;) {
    result = Hop(headers);
    if (!result.ok()) break;
    if (tooMany) {
      result = Status::Errorf("{} \"{}\": stopped after 10 redirects", Op(), url);
      break;
    }
    if (!redirectHop) break;
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (!next) {  // a Location curl cannot resolve: the answer stands as it is
      result = Status::Errorf("{} \"{}\": failed to parse Location header \"{}\"", Op(), url,
                              respHeader.Get("Location"));
      break;
    }
    std::string nextUrl = next;
    ++redirects;
    if (code == 301 || code == 302 || code == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
      memBody.reset();
      bodyLen = -1;
    }  // 307/308: an in-memory body is sent again from its start (see Hop)
    // Credentials and cookies go only to the same host or its sub-domains.
    const std::string from = HostOf(url), to = HostOf(nextUrl);
    if (!(to == from || (to.size() > from.size() && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
                         to[to.size() - from.size() - 1] == '.'))) {
      header.Del("Authorization");
      header.Del("Www-Authenticate");
      header.Del("Cookie");
      header.Del("Cookie2");
    }
    url = nextUrl;
  }
  if (headers) curl_slist_free_all(headers);
  return result;
}

// DoRequestFile: the transfer's end, good or bad.
void WebPage::Exchange::Finish(const Status& s) {
  std::lock_guard<std::mutex> l(mu);
  finished = true;
  result = s;
  if (headDelivered) pipe->CloseWrite(s);
  cv.notify_all();
}

}  // namespace utils
