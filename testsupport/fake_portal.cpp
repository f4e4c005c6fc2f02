/*
 * Runs an HTTPS server inside the test process that plays a device's management portal. Start()
 * creates a key and certificate and an accept thread, which gives each connection its own thread
 * in Serve(). There the TLS handshake is done, each request is read piece by piece, uploads pass
 * through MultipartScanner, and Handle() picks the answer and records the request. Handle() works
 * on the state in Impl under one mutex, and the setters and getters at the end use the same mutex,
 * so a test can script and inspect the portal while requests run. Stop() has to join the threads
 * before Impl goes away, which is why the destructor calls it.
 */
#include "testsupport/fake_portal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "utils/codec.h"

namespace testsupport {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// High half of each byte first: 0xAF gives index 10, then 15, so "af".
std::string HexOf(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// A fresh P-256 key and a self-signed certificate for CN=fake-portal, as PEM texts, and the
// pin of the key ("sha256//" + Base64 of the SHA-256 of its SubjectPublicKeyInfo).
utils::Status MakeCertificate(std::string& certPem, std::string& keyPem, std::string& pin) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return utils::Status::Error("fake portal: key generation failed");
  {
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, hence the
    // OPENSSL_free. Hashing the public key rather than the certificate ties the pin to the key:
    // another certificate for the same key would have the same pin.
    int len = i2d_PUBKEY(key, &der);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (len > 0) EVP_Digest(der, size_t(len), md, &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // The 32 digest bytes become 44 Base64 characters, so a pin is 8 + 44 = 52 characters long.
    pin = "sha256//" + utils::Base64Encode(std::string(reinterpret_cast<char*>(md), mdLen));
  }
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts an hour in the past, so a client clock slightly behind still accepts the
  // certificate, and ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // This pointer belongs to the certificate and is not freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake-portal"),
                             -1, -1, 0);
  // Issuer equal to subject makes it self-signed. All fields must be set before X509_sign, because
  // the signature covers them.
  X509_set_issuer_name(x, name);
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  auto toPem = [](auto writer) {
    BIO* b = BIO_new(BIO_s_mem());
    writer(b);
    char* data = nullptr;
    // The data pointer refers to memory inside the BIO, so the text is copied into a string before
    // BIO_free.
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  if (ok) {
    certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    // No cipher is given, so the key is written unencrypted and NewKey() can load it without a
    // passphrase.
    keyPem = toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok ? utils::OkStatus() : utils::Status::Error("fake portal: certificate signing failed");
}

// Decodes one query name or value: "%2Fa+b" becomes "/a b". A '%' without two hex digits after it
// is kept as it stands, so "100%" is unchanged, and the digit check also keeps std::stoi from
// throwing.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text is split before it is decoded, so an encoded separator stays inside its value:
// "a=1%262" gives a = "1&2". The first of several equal names wins, because emplace doesn't
// overwrite. An empty pair, as in "a&&b", adds an entry with an empty name.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Only the first '=' splits, so the padding of a Base64 value stays part of it: "package=YQ=="
    // gives "YQ==".
    size_t eq = pair.find('=');
    std::string k = Decode(pair.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1));
    m.emplace(k, v);
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return m;
}

constexpr size_t kKeptPart = 1u << 20;  // parts up to this size are kept whole

// size and sha256 cover all bytes of the part, so a large upload can still be checked when its
// content was not kept.
struct Part {
  std::string name, filename, content;  // content: kept only for parts up to kKeptPart
  size_t size = 0;
  std::string sha256;
};

// Returns the quoted value after key, or an empty string when the key is absent. The 2 skips the
// '=' and the opening quote. If the closing quote is missing, the value runs to the end of the
// headers.
std::string Param(const std::string& headers, const std::string& key) {
  size_t k = headers.find(key + "=\"");
  if (k == std::string::npos) return std::string();
  size_t start = k + key.size() + 2;
  return headers.substr(start, headers.find('"', start) - start);
}

// Reads a multipart body as it arrives: per part its names, size and SHA-256, and its content
// when it is small; memory stays flat whatever the size of the parts.
class MultipartScanner {
 public:
  explicit MultipartScanner(const std::string& contentType) {
    size_t b = contentType.find("boundary=");
    // With no boundary delim_ stays empty, which makes Feed() ignore its input and leaves parts
    // empty.
    if (b == std::string::npos) return;
    std::string boundary = contentType.substr(b + 9);
    // The boundary may be quoted; the text between the quotes is what appears in the body.
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    delim_ = "\r\n--" + boundary;
    buf_ = "\r\n";  // the first delimiter has no line end before it
  }
  ~MultipartScanner() {
    if (md_) EVP_MD_CTX_free(md_);
  }

  // Takes pieces of any size. Each state uses what it can from buf_ and returns when it needs more
  // bytes; the next call resumes in the same state, so a delimiter or header block may be split
  // anywhere.
  void Feed(const char* data, size_t n) {
    if (delim_.empty() || state_ == kDone) return;
    buf_.append(data, n);
    for (;;) {
      if (state_ == kSeek || state_ == kBody) {
        size_t at = buf_.find(delim_);
        if (at == std::string::npos) {
          // The last bytes may be the beginning of a delimiter that ends in the next piece, so
          // they are held back. For the boundary "XY" the delimiter is 6 bytes long and 5 are
          // kept. Passing them on would put delimiter bytes into the content and miss the end of
          // the part.
          size_t keep = delim_.size() - 1;
          if (buf_.size() > keep) {
            if (state_ == kBody) Content(buf_.data(), buf_.size() - keep);
            buf_.erase(0, buf_.size() - keep);
          }
          return;
        }
        if (state_ == kBody) {
          // The delimiter includes the line end before it, so that line end isn't counted as
          // content.
          Content(buf_.data(), at);
          EndPart();
        }
        buf_.erase(0, at + delim_.size());
        state_ = kAfterDelim;
      } else if (state_ == kAfterDelim) {
        // The two bytes after a delimiter tell whether the body is over ("--") or another part
        // follows.
        if (buf_.size() < 2) return;
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = kDone;
          return;
        }
        buf_.erase(0, 2);  // CRLF
        state_ = kHeaders;
      } else if (state_ == kHeaders) {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        std::string headers = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        cur_ = Part{};
        // The leading space keeps this from matching inside filename=". The second try covers
        // headers written without a space after the semicolon.
        cur_.name = Param(headers, " name");
        if (cur_.name.empty()) cur_.name = Param(headers, ";name");
        cur_.filename = Param(headers, "filename");
        // One digest context serves all parts; the init call below resets it for each.
        if (!md_) md_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
        state_ = kBody;
      } else {
        return;
      }
    }
  }

  // Holds completed parts. One that is cut off before its closing delimiter doesn't appear.
  std::vector<Part> parts;

 private:
  void Content(const char* d, size_t n) {
    cur_.size += n;
    EVP_DigestUpdate(md_, d, n);
    // A part that grows past the limit may already have stored its earlier pieces; EndPart()
    // clears them. A part of exactly 1 MiB is kept whole.
    if (cur_.size <= kKeptPart) cur_.content.append(d, n);
  }
  void EndPart() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, md, &len);
    cur_.sha256 = HexOf(md, len);
    if (cur_.size > kKeptPart) cur_.content.clear();
    // cur_ is left moved-from here and is replaced by a new Part when the next headers are read.
    parts.push_back(std::move(cur_));
  }

  // In kSeek, text before the first delimiter is discarded; in kDone, whatever follows the last
  // one is ignored.
  enum State { kSeek, kAfterDelim, kHeaders, kBody, kDone };
  State state_ = kSeek;
  std::string delim_, buf_;
  Part cur_;
  EVP_MD_CTX* md_ = nullptr;
};

}  // namespace

// Gives all spellings of a folder one key: separators become '/', runs collapse, and leading and
// trailing ones go. "/LocalState//a\" becomes "LocalState/a". Files are stored and looked up by
// this form, so each user of the files map has to go through it.
std::string PortalFolderKey(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!out.empty() && out.back() != '/') out += '/';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Two locks split the state: connMu covers the sockets and threads, mu the keys and the scripted
// portal. No code here holds both at once.
struct FakePortal::Impl {
  FakePortal* owner = nullptr;
  net::io_context io;
  // Shared, so that a connection still using the old context keeps it alive after a swap.
  std::shared_ptr<ssl::context> tls;  // replaced by Rekey; guarded by mu
  std::string keyPin;                 // of tls' key; guarded by mu
  std::atomic<bool> blackHole{false};
  std::atomic<int64_t> delayMs{0};
  std::atomic<int> handshakes{0};
  FakePortal::CookieForm cookieForm = FakePortal::CookieForm::Plain;
  std::function<void(const FakePortal::Request&)> observer;  // guarded by mu
  // Null until Start(); Stop() uses that to tell that there is nothing to stop.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  std::mutex connMu;
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> connThreads;

  mutable std::mutex mu;  // guards everything below
  std::string user = "admin", password = "secret", machine = "FAKE-DEVICE", pin = "123456";
  std::string csrf = "fake-csrf-token";
  int batteryStatus = 200;
  // One status per poll of the install state, with the last one repeated. The index below goes
  // back to 0 on each accepted upload and each new script.
  std::vector<int> installStates{200};
  size_t nextInstallState = 0;
  // The listing of LocalState, counted after the app's first start, that first shows config.ini.
  // Zero or less turns this off.
  int configAppearsOn = 1;
  std::string configContent = "Server_Url = 10.9.9.9 \r\nShare_Anchor_Url = 10.9.9.9 \r\nOther = 1\r\n";
  std::map<std::string, int> configChecks;  // package full name -> checks since first start
  std::set<std::string> started;            // package full names ever started
  struct Failure {
    int status;
    int times;
    std::string body;
  };
  // Keyed by method and path without the query. An entry whose times has reached 0 stays in the
  // map and has no effect.
  std::map<std::pair<std::string, std::string>, Failure> failures;
  std::vector<std::string> knownFolders{"LocalAppData", "RoamingAppData", "TemporaryFolder"};
  std::vector<Package> packages;
  std::set<std::string> running;  // app names
  // Keys have the form "package full name/folder/file name", with the folder as PortalFolderKey()
  // gives it.
  std::map<std::string, std::string> files;
  std::vector<Request> requests;
  int shutdowns = 0, restarts = 0;

  utils::Status NewKey();
  void DropConnections();
  void Serve(std::shared_ptr<tcp::socket> sock);
  void Handle(const http::request<http::buffer_body>& req, std::vector<Part> parts, int64_t bodyLength,
              http::response<http::string_body>& res);
};

// The new context is complete before anything shared is touched, so a failure leaves the old key
// in use.
utils::Status FakePortal::Impl::NewKey() {
  std::string cert, key, keyPin;
  if (auto st = MakeCertificate(cert, key, keyPin); !st.ok()) return st;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(net::buffer(cert), ec);
  if (!ec) ctx->use_private_key(net::buffer(key), ssl::context::pem, ec);
  if (ec) return utils::Status::Errorf("fake portal: tls set-up: {}", ec.message());
  // Context and pin change under one lock, so PublicKeyPin() can't return a pin that belongs to
  // another key than the one in tls.
  std::lock_guard<std::mutex> l(mu);
  tls = std::move(ctx);
  this->keyPin = std::move(keyPin);
  return utils::OkStatus();
}

// Shutting a socket down wakes the thread blocked on it, which then leaves Serve() by itself.
// Sockets whose connection has already ended give an error that is ignored.
void FakePortal::Impl::DropConnections() {
  std::lock_guard<std::mutex> l(connMu);
  boost::system::error_code ec;
  for (auto& s : sockets) s->shutdown(tcp::socket::shutdown_both, ec);
}

FakePortal::FakePortal(std::string ip) : ip_(std::move(ip)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

FakePortal::~FakePortal() { Stop(); }

// Port 0 lets the system choose. Each step runs only if the ones before it succeeded, so the
// message reports the first error.
utils::Status FakePortal::Start(uint16_t port) {
  if (auto st = impl_->NewKey(); !st.ok()) return st;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(ip_, ec);
  if (ec) return utils::Status::Errorf("fake portal: bad address {}", ip_);
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint ep(addr, port);
  impl_->acceptor->open(ep.protocol(), ec);
  // Allows binding a fixed port again while connections of an earlier portal linger in TIME_WAIT.
  if (!ec) impl_->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor->bind(ep, ec);
  if (!ec) impl_->acceptor->listen(64, ec);
  if (ec) return utils::Status::Errorf("fake portal: listen on {}: {}", ip_, ec.message());
  // Reads back the real port, which differs from the argument when that was 0.
  port_ = impl_->acceptor->local_endpoint().port();
  impl_->acceptThread = std::thread([im = impl_.get()] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(im->io);
      boost::system::error_code aec;
      im->acceptor->accept(*sock, aec);
      // Tested before the error, because Stop() wakes this accept with a connection that succeeds.
      if (im->stopping) return;
      if (aec) continue;
      // Socket and thread are added under one lock, so Stop() sees both or neither.
      std::lock_guard<std::mutex> l(im->connMu);
      im->sockets.push_back(sock);
      im->connThreads.emplace_back([im, sock] { im->Serve(sock); });
    }
  });
  return utils::OkStatus();
}

void FakePortal::Stop() {
  // Does nothing if the portal was not started or has been stopped already. The flag must be set
  // before the accept is woken, or the loop would go round and block again.
  if (!impl_->acceptor || impl_->stopping.exchange(true)) return;
  boost::system::error_code ec;
  impl_->acceptor->cancel(ec);
  // A blocking accept is woken by a connection of our own.
  {
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(net::ip::make_address(ip_), port_), ec);
  }
  // After this join no new connection thread can appear, so the swap below takes all of them.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  impl_->acceptor->close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(impl_->connMu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    threads.swap(impl_->connThreads);
  }
  // The sockets were shut down first; otherwise a thread waiting for an idle client would not
  // return. A request inside the delay set by SetDelay() sleeps to the end, so this can take that
  // long.
  for (auto& t : threads) t.join();
}

void FakePortal::Impl::Serve(std::shared_ptr<tcp::socket> sock) {
  // The flag is read once, when the connection starts. Turning the black hole off doesn't revive a
  // connection held here; its thread waits until Stop().
  if (blackHole) {  // held open, never answered
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  std::shared_ptr<ssl::context> ctx;
  {
    std::lock_guard<std::mutex> l(mu);
    // The lock covers just the copy of the pointer. The handshake may block on the client and must
    // not hold up the rest of the portal.
    ctx = tls;
  }
  // The stream refers to the socket without owning it, so DropConnections() and Stop() can shut
  // the same socket down from other threads.
  beast::ssl_stream<tcp::socket&> stream(*sock, *ctx);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  // Counts completed handshakes. Further requests on a kept connection add nothing, so a test can
  // tell reuse from reconnecting.
  handshakes++;
  // Lives across requests, since a read may already contain the start of the next one.
  beast::flat_buffer buf;
  std::vector<char> piece(256 * 1024);
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    // Beast's default limit for request bodies would refuse large uploads.
    parser.body_limit(boost::none);
    http::read_header(stream, buf, parser, ec);
    if (ec) break;
    auto& req = parser.get();
    const std::string ctype(req[http::field::content_type]);
    const bool multipart = ctype.rfind("multipart/form-data", 0) == 0;
    MultipartScanner scanner(ctype);
    while (!parser.is_done()) {
      // The buffer is offered anew in each round. After the read, size holds what was left unused:
      // if 100 bytes arrive, 262044 of 262144 remain and n is 100.
      req.body().data = piece.data();
      req.body().size = piece.size();
      http::read(stream, buf, parser, ec);
      // need_buffer says that the piece is full while the body goes on; it is not a failure.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      size_t n = piece.size() - req.body().size;
      if (multipart) scanner.Feed(piece.data(), n);
    }
    if (ec) break;
    // Stays -1 when the request has no Content-Length, as with a chunked body.
    int64_t length = -1;
    if (auto cl = req.find(http::field::content_length); cl != req.end()) length = std::stoll(std::string(cl->value()));
    // The pause comes after the whole body was read and before Handle(), so a delayed request is
    // neither observed nor recorded until it is over.
    if (int64_t d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "fake-portal");
    Handle(req, std::move(scanner.parts), length, res);
    res.keep_alive(req.keep_alive());
    // Sets the Content-Length from the body, so it has to follow Handle().
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  stream.shutdown(ec);
}

namespace {
// The explicit json::array matters: a bare brace list of pairs can be taken for an object by the
// library. The list of users is the same for each package.
nlohmann::json PackageJson(const FakePortal::Package& p) {
  return {{"Name", p.Name},
          {"PackageFamilyName", p.PackageFamilyName},
          {"PackageFullName", p.PackageFullName},
          {"PackageOrigin", p.PackageOrigin},
          {"PackageRelativeId", p.PackageRelativeId},
          {"Publisher", p.Publisher},
          {"Version", {{"Build", p.Build}, {"Major", p.Major}, {"Minor", p.Minor}, {"Revision", p.Revision}}},
          {"RegisteredUsers", nlohmann::json::array({{{"UserDisplayName", "user"}, {"UserSID", "S-1-5"}}})}};
}
}  // namespace

// Checks run in a fixed order: credentials, CSRF token, scripted failures, then the routes. Each
// outcome is recorded with its status, and the refusals return early through finish().
void FakePortal::Impl::Handle(const http::request<http::buffer_body>& req, std::vector<Part> parts,
                              int64_t bodyLength, http::response<http::string_body>& res) {
  Request rec;
  rec.method = std::string(req.method_string());
  std::string target(req.target());
  size_t q = target.find('?');
  rec.path = target.substr(0, q);
  rec.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  rec.query = ParseQuery(rec.rawQuery);
  if (auto it = req.find("x-csrf-token"); it != req.end()) {
    rec.hasCsrf = true;
    rec.csrf = std::string(it->value());
  }
  std::string auth(req[http::field::authorization]);
  // "Basic YTpi" decodes to "a:b", giving user "a" and password "b". The split is at the first
  // colon, so a password may contain more of them. If decoding fails, both stay empty and are
  // compared like that.
  if (auth.rfind("Basic ", 0) == 0) {
    auto plain = utils::Base64Decode(auth.substr(6));
    if (plain.ok()) {
      size_t colon = plain->find(':');
      rec.authUser = plain->substr(0, colon);
      if (colon != std::string::npos) rec.authPassword = plain->substr(colon + 1);
    }
  }
  rec.bodyLength = bodyLength;
  std::function<void(const FakePortal::Request&)> watch;
  {
    std::lock_guard<std::mutex> l(mu);
    // The observer is copied under the lock and called without it, so it may call the portal's own
    // methods, which take mu. It sees the request before the part fields and the status are filled
    // in.
    watch = observer;
  }
  if (watch) watch(rec);
  for (const auto& p : parts) {
    rec.partNames.push_back(p.name);
    rec.partFileNames.push_back(p.filename);
    rec.partSizes.push_back(p.size);
    rec.partSha256.push_back(p.sha256);
  }

  // Held to the end, so each request changes the scripted state as one step.
  std::lock_guard<std::mutex> l(mu);
  // Fills the response and the status in the record. It has to come before finish(), which stores
  // a copy of the record.
  auto answer = [&](int status, std::string body, const char* type = "application/json") {
    res.result(static_cast<unsigned>(status));
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    rec.status = status;
  };
  auto finish = [&] { requests.push_back(rec); };
  const std::string& path = rec.path;
  const std::string& m = rec.method;

  // The portal's own pairing calls come before authentication.
  bool pairCall = path == "/api/authorize/pair" || path == "/api/authorize/startpair";
  if (!pairCall && (rec.authUser != user || rec.authPassword != password)) {
    answer(401, R"({"Reason":"Unauthorized"})");
    return finish();
  }
  bool stateChanging = m != "GET";
  // An empty csrf matches nothing, so with no token set the state-changing calls are refused,
  // pairing aside.
  bool csrfOk = !csrf.empty() && rec.csrf == csrf;
  // The portal checks the token of a state-changing call before anything else it does.
  if (stateChanging && !pairCall && !csrfOk) {
    answer(403, R"({"Reason":"CSRF Token Invalid"})");
    return finish();
  }
  // Scripted failures come after the credential and token checks, so a request refused there uses
  // none up. With times = 2 two requests fail and the third reaches its route.
  if (auto f = failures.find({m, path}); f != failures.end() && f->second.times > 0) {
    f->second.times--;
    answer(f->second.status, f->second.body, "text/plain");
    return finish();
  }
  auto needCsrf = [&] {
    if (csrfOk) return true;
    answer(403, R"({"Reason":"CSRF Token Invalid"})");
    return false;
  };
  auto pkgByFullName = [&](const std::string& pfn) {
    return std::find_if(packages.begin(), packages.end(), [&](const Package& p) { return p.PackageFullName == pfn; });
  };

  if (m == "GET" && path == "/api/power/battery") {
    // The cookie goes out whatever battery status is scripted, so a client can pick up the token
    // from an error answer too.
    if (!csrf.empty()) {
      switch (cookieForm) {
        case FakePortal::CookieForm::Plain: res.set(http::field::set_cookie, "CSRF-Token=" + csrf); break;
        case FakePortal::CookieForm::WithAttributes:
          res.set(http::field::set_cookie, "CSRF-Token=" + csrf + "; Path=/; Secure");
          break;
        case FakePortal::CookieForm::WithoutEquals: res.set(http::field::set_cookie, csrf); break;
      }
    }
    if (batteryStatus != 200)
      answer(batteryStatus, R"({"Reason":"battery"})");
    else
      answer(200, R"({"AcOnline":1,"BatteryPresent":1,"Charging":0,"RemainingCapacity":4000})");
  } else if (m == "POST" && path == "/api/authorize/startpair") {
    answer(200, "");
  } else if (m == "GET" && path == "/api/authorize/pair") {
    // A wrong pin or an empty name or password leaves the old credentials in force. Indexing the
    // query adds absent names with an empty value, so these can show up in the recorded request.
    if (rec.query["pin"] != pin || rec.query["username"].empty() || rec.query["password"].empty()) {
      answer(400, R"({"Reason":"bad pin"})");
    } else {
      // From the next request on, the old credentials get a 401.
      user = rec.query["username"];
      password = rec.query["password"];
      answer(200, "");
    }
  } else if (m == "GET" && path == "/api/os/machinename") {
    answer(200, nlohmann::json{{"ComputerName", machine}}.dump());
  } else if (m == "POST" && (path == "/api/control/shutdown" || path == "/api/control/restart")) {
    if (needCsrf()) {
      (path == "/api/control/shutdown" ? shutdowns : restarts)++;
      answer(200, "");
    }
  } else if (m == "GET" && path == "/api/resourcemanager/processes") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : packages) {
      // A name marked as running without an installed package of that name is not listed.
      if (!running.count(p.Name)) continue;
      list.push_back({{"AppName", p.Name},
                      {"CPUUsage", 0.5},
                      {"ImageName", p.Name + ".exe"},
                      {"IsRunning", true},
                      {"PackageFullName", p.PackageFullName},
                      {"ProcessId", 4242},
                      {"Version", {{"Build", p.Build}, {"Major", p.Major}, {"Minor", p.Minor}, {"Revision", p.Revision}}}});
    }
    // This entry is there even when no app runs. It has an empty AppName and no PackageFullName.
    list.push_back({{"AppName", ""}, {"ImageName", "System"}, {"IsRunning", false}, {"ProcessId", 4}});
    answer(200, nlohmann::json{{"Processes", list}}.dump());
  } else if (m == "GET" && path == "/api/app/packagemanager/packages") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : packages) list.push_back(PackageJson(p));
    answer(200, nlohmann::json{{"InstalledPackages", list}}.dump());
  } else if (m == "GET" && path == "/api/app/packagemanager/state") {
    // With {204, 204, 200} the polls get 204, 204, 200 and then 200 again, since the index is
    // capped at the last entry. An empty script means 200.
    int s = installStates.empty() ? 200 : installStates[std::min(nextInstallState, installStates.size() - 1)];
    nextInstallState++;
    answer(s, s == 204 ? "" : R"({"Success":true})");
  } else if (m == "POST" && path == "/api/app/packagemanager/package") {
    if (needCsrf()) {
      const std::string pkg = rec.query["package"];
      bool found = false;
      // The upload must contain a non-empty part whose field name, not file name, equals the
      // package parameter.
      for (const auto& p : parts) found = found || (p.name == pkg && p.size > 0);
      if (!found) {
        answer(400, R"({"Reason":"package part missing"})");
      } else {
        Package np = FakePortal::PackageFor(pkg);
        // Installing replaces any version of the same app. The running set goes by app name and
        // isn't touched, so a running app stays listed as running.
        packages.erase(std::remove_if(packages.begin(), packages.end(),
                                      [&](const Package& p) { return p.Name == np.Name; }),
                       packages.end());
        packages.push_back(np);
        // Each install plays the script from its beginning. The package is already listed at this
        // point, before any state poll.
        nextInstallState = 0;
        answer(202, "");
      }
    }
  } else if (m == "DELETE" && path == "/api/app/packagemanager/package") {
    if (needCsrf()) {
      auto it = pkgByFullName(rec.query["package"]);
      if (it == packages.end()) {
        answer(404, R"({"Reason":"package not installed"})");
      } else {
        // The name is used before the erase, which invalidates the iterator. The app's files and
        // its started mark survive the removal.
        running.erase(it->Name);
        packages.erase(it);
        answer(200, "");
      }
    }
  } else if (path == "/api/taskmanager/app" && (m == "POST" || m == "DELETE")) {
    if (needCsrf()) {
      // POST names the app by its Base64-coded relative id, DELETE by its Base64-coded full name.
      // Decode() turns '+' into a space, so a '+' in the Base64 text has to arrive
      // percent-encoded.
      std::string key = m == "POST" ? "appid" : "package";
      auto decoded = utils::Base64Decode(rec.query[key]);
      auto it = packages.end();
      if (decoded.ok()) {
        it = std::find_if(packages.begin(), packages.end(), [&](const Package& p) {
          return m == "POST" ? p.PackageRelativeId == *decoded : p.PackageFullName == *decoded;
        });
      }
      // A parameter that can't be decoded ends here too, with the same 404 as an unknown app.
      if (it == packages.end()) {
        answer(404, R"({"Reason":"no such app"})");
      } else if (m == "POST") {
        running.insert(it->Name);
        // Stopping the app doesn't undo this, so the checks for config.ini go on counting after a
        // stop.
        started.insert(it->PackageFullName);
        answer(200, "");
      } else {
        running.erase(it->Name);
        answer(200, "");
      }
    }
  } else if (m == "GET" && path == "/api/filesystem/apps/knownfolders") {
    answer(200, nlohmann::json{{"KnownFolders", knownFolders}}.dump());
  } else if (m == "GET" && path == "/api/filesystem/apps/files") {
    const std::string pfn = rec.query["packagefullname"];
    const std::string folder = PortalFolderKey(rec.query["path"]);
    if (pkgByFullName(pfn) == packages.end()) {
      answer(404, R"({"Reason":"no such package"})");
    } else {
      // config.ini shows up some checks after the app's first start, as a real app writes it.
      std::string cfgKey = pfn + "/LocalState/config.ini";
      if (started.count(pfn) && !files.count(cfgKey) && configAppearsOn > 0 && folder == "LocalState") {
        // The file is added before the items are gathered, so the listing that reaches the count
        // already shows it: with 3, two listings lack it and the third has it.
        if (++configChecks[pfn] >= configAppearsOn) files[cfgKey] = configContent;
      }
      nlohmann::json items = nlohmann::json::array();
      const std::string prefix = pfn + "/" + folder + "/";
      for (const auto& [k, v] : files) {
        // Takes the files directly in the folder. For LocalState, "LocalState/a/b.txt" is passed
        // over, and subfolders are not listed as items.
        if (k.rfind(prefix, 0) != 0 || k.find('/', prefix.size()) != std::string::npos) continue;
        items.push_back({{"CurrentDir", folder}, {"DateCreated", 1}, {"FileSize", v.size()}, {"Id", k},
                         {"Name", k.substr(prefix.size())}, {"SubPath", folder}, {"Type", 32}});
      }
      answer(200, nlohmann::json{{"Items", items}}.dump());
    }
  } else if (m == "GET" && path == "/api/filesystem/apps/file") {
    std::string k = rec.query["packagefullname"] + "/" + PortalFolderKey(rec.query["path"]) + "/" +
                    rec.query["filename"];
    if (auto it = files.find(k); it == files.end())
      answer(404, R"({"Reason":"file not found"})");
    else
      answer(200, it->second, "application/octet-stream");
  } else if (m == "POST" && path == "/api/filesystem/apps/file") {
    if (needCsrf()) {
      std::string dir = rec.query["packagefullname"] + "/" + PortalFolderKey(rec.query["path"]) + "/";
      // An existing file is overwritten. Content is kept for parts up to kKeptPart, so a larger
      // one is stored as an empty file, while its true size and hash are in the request record.
      for (const auto& p : parts) files[dir + (p.filename.empty() ? p.name : p.filename)] = p.content;
      answer(200, "");
    }
  } else {
    // A known path with a method it doesn't serve ends up here as well.
    answer(404, R"({"Reason":"not found"})");
  }
  finish();
}

utils::Status FakePortal::Rekey() {
  // The new key is in place before the connections drop; in the other order a quick client could
  // reconnect and still meet the old one.
  if (auto st = impl_->NewKey(); !st.ok()) return st;
  impl_->DropConnections();  // a re-imaged device keeps no connection
  return utils::OkStatus();
}
std::string FakePortal::PublicKeyPin() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->keyPin;
}
void FakePortal::SetBlackHole(bool on) {
  // Set before the drop, so that clients which reconnect at once run into the black hole.
  impl_->blackHole = on;
  if (on) impl_->DropConnections();
}
void FakePortal::SetDelay(std::chrono::milliseconds d) { impl_->delayMs = d.count(); }
void FakePortal::SetCookieForm(CookieForm form) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->cookieForm = form;
}
void FakePortal::SetObserver(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // An empty function turns observing off. A request that has already copied the old observer may
  // still call it after this returns.
  impl_->observer = std::move(observer);
}
int FakePortal::Handshakes() const { return impl_->handshakes.load(); }

void FakePortal::SetCredentials(std::string user, std::string password) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->user = std::move(user);
  impl_->password = std::move(password);
}
void FakePortal::SetMachineName(std::string name) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->machine = std::move(name);
}
void FakePortal::SetPin(std::string pin) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->pin = std::move(pin);
}
void FakePortal::SetCsrfToken(std::string token) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->csrf = std::move(token);
}
void FakePortal::SetBatteryStatus(int status) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->batteryStatus = status;
}
void FakePortal::ScriptInstallStates(std::vector<int> states) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->installStates = std::move(states);
  impl_->nextInstallState = 0;
}
void FakePortal::SetConfigAppearsOnCheck(int n) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->configAppearsOn = n;
}
void FakePortal::SetConfigContent(std::string content) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->configContent = std::move(content);
}
void FakePortal::Fail(const std::string& method, const std::string& path, int status, int times,
                      std::string body) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Replaces an earlier entry for the same method and path, including what was left of its count.
  // With times at 0 or below the entry has no effect.
  impl_->failures[{method, path}] = Impl::Failure{status, times, std::move(body)};
}
void FakePortal::ClearFailures() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->failures.clear();
}
void FakePortal::SetKnownFolders(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->knownFolders = std::move(folders);
}
void FakePortal::AddPackage(Package p) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Unlike an upload, this doesn't remove an installed package with the same name.
  impl_->packages.push_back(std::move(p));
}

FakePortal::Package FakePortal::PackageFor(const std::string& packageFileName) {
  Package p;
  std::string base = packageFileName;
  size_t dot = base.find(".appx");
  if (dot != std::string::npos) base = base.substr(0, dot);
  size_t u1 = base.find('_');
  p.Name = base.substr(0, u1);
  // Without an underscore the whole base is the name and the version is 1.0.0.0. Without a second
  // underscore the version runs to the end.
  std::string version = u1 == std::string::npos ? "1.0.0.0" : base.substr(u1 + 1, base.find('_', u1 + 1) - u1 - 1);
  int64_t* parts[4] = {&p.Major, &p.Minor, &p.Build, &p.Revision};
  size_t pos = 0;
  // A part that isn't a number counts as 0. With fewer than four parts, as in "1.2", the rest keep
  // the values a new Package has, while the full name carries the text as written.
  for (int i = 0; i < 4 && pos <= version.size(); ++i) {
    size_t d = version.find('.', pos);
    try {
      *parts[i] = std::stoll(version.substr(pos, d - pos));
    } catch (...) {
      *parts[i] = 0;
    }
    if (d == std::string::npos) break;
    pos = d + 1;
  }
  p.Publisher = "CN=Brisvantle";
  p.PackageFamilyName = p.Name + "_pub8wekyb3d8bbwe";
  p.PackageFullName = p.Name + "_" + version + "_x86__pub8wekyb3d8bbwe";
  p.PackageRelativeId = p.PackageFamilyName + "!App";
  return p;
}

std::vector<FakePortal::Package> FakePortal::Packages() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->packages;
}
void FakePortal::SetRunning(const std::string& appName, bool running) {
  // Changes the running set alone. The app doesn't count as started, so this doesn't make
  // config.ini appear.
  std::lock_guard<std::mutex> l(impl_->mu);
  if (running)
    impl_->running.insert(appName);
  else
    impl_->running.erase(appName);
}
std::set<std::string> FakePortal::Running() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->running;
}
void FakePortal::PutFile(const std::string& pfn, const std::string& path, const std::string& name,
                         std::string content) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // The key is built as in Handle(), so the portal serves the file for download. The package need
  // not be installed for that, but listing the folder requires it.
  impl_->files[pfn + "/" + PortalFolderKey(path) + "/" + name] = std::move(content);
}
std::optional<std::string> FakePortal::GetFile(const std::string& pfn, const std::string& path,
                                               const std::string& name) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->files.find(pfn + "/" + PortalFolderKey(path) + "/" + name);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}
std::vector<FakePortal::Request> FakePortal::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // A copy, so the caller can walk it while new requests come in. Connections held by the black
  // hole leave no entry.
  return impl_->requests;
}
std::vector<FakePortal::Request> FakePortal::Requests(const std::string& path) const {
  std::vector<Request> out;
  // Filters the copy made by the other overload. That one locks mu, which isn't recursive, so this
  // method must not hold it.
  for (auto& r : Requests())
    if (r.path == path) out.push_back(r);
  return out;
}
size_t FakePortal::Count(const std::string& method, const std::string& path) const {
  size_t n = 0;
  for (auto& r : Requests(path)) n += r.method == method;
  return n;
}
void FakePortal::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Clears the record only; packages, files, scripted failures and counters stay.
  impl_->requests.clear();
}
int FakePortal::Shutdowns() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->shutdowns;
}
int FakePortal::Restarts() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->restarts;
}

}  // namespace testsupport
