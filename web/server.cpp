#include "web/server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "web/conn.h"
#include "web/middleware.h"
#include "web/workers.h"

namespace web {

std::string ModeName() {
  // An empty variable counts as unset.
  const char* m = std::getenv("WEB_MODE");
  return m && *m ? std::string(m) : std::string("development");
}

// ---------------------------------------------------------------- Conn

bool Conn::Send(std::string_view a, std::string_view b) {
  // A failure is final: once a write has failed, later calls return false without touching the
  // socket, since part of a reply may already be out.
  if (failed) return false;
  std::array<net::const_buffer, 2> bufs{net::buffer(a.data(), a.size()),
                                        net::buffer(b.data(), b.size())};
  boost::system::error_code ec;
  net::write(sock, bufs, ec);
  if (ec) failed = true;
  return !failed;
}

namespace {
// Waits until the socket takes more bytes (it may be in non-blocking mode); false on failure.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (r < 0 && errno != EINTR) return false;
  }
}
}  // namespace

// sendfile has no MSG_NOSIGNAL: while it runs, SIGPIPE is held back on this thread, and one
// that a peer gone meanwhile raised is taken, so that the reply fails with EPIPE instead of the
// process ending. (Children started later from this thread get the mask as it was.)
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHeld() {
    if (raised_ && !sigismember(&old_, SIGPIPE)) {
      timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_, old_;
  bool raised_ = false;
};

// Files up to this size are read and go out with the head in one write: two system calls
// (read, send) where sendfile takes four (send of the head, sendfile, and holding SIGPIPE back
// and letting it go again).
constexpr int64_t kSmallFile = 16 * 1024;

bool Conn::SendFile(std::string_view head, int fd, int64_t offset, int64_t length) {
  if (failed) return false;
  if (length <= kSmallFile) {
    char body[kSmallFile];
    int64_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, body + got, static_cast<size_t>(length - got), offset + got);
      if (n > 0) {
        got += n;
      } else if (n == 0 || errno != EINTR) {
        break;  // the file shrank under us, or cannot be read
      }
    }
    // What was read goes out, as sendfile would have sent it, and a short file fails the reply.
    if (!Send(head, std::string_view(body, static_cast<size_t>(got)))) return false;
    if (got < length) failed = true;
    return !failed;
  }
  const int s = sock.native_handle();
  PipeSignalHeld held;
  // The head goes out with the first bytes of the file: MSG_MORE holds it for them.
  while (!head.empty()) {
    ssize_t n = ::send(s, head.data(), head.size(), MSG_NOSIGNAL | (length > 0 ? MSG_MORE : 0));
    if (n >= 0) {
      head.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(s)) return !(failed = true);
    } else if (errno != EINTR) {
      return !(failed = true);
    }
  }
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::sendfile(s, fd, &off, static_cast<size_t>(std::min<int64_t>(length, 1 << 30)));
    if (n > 0) {
      length -= n;
    } else if (n == 0) {
      return !(failed = true);  // the file shrank under us
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitWritable(s)) return !(failed = true);
    } else if (errno != EINTR) {
      if (errno == EPIPE) held.Raised();
      return !(failed = true);
    }
  }
  return true;
}

// ---------------------------------------------------------------- ConnWriter

// Bytes of an unread request body that are read and dropped to keep the connection alive.
constexpr uint64_t kDrainBudget = 256 * 1024;

static std::string CachedDate() {
  // Kept per thread, so no lock is needed, and the text is formatted again only when the second
  // changes.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

void ConnWriter::WriteHeader(int status) {
  // Only records the status, so the last call before the commit wins; afterwards the status line
  // is already built.
  if (committed_) return;
  status_ = status;
  chosen_ = true;
}

void ConnWriter::Commit(bool finishing) {
  committed_ = true;
  chosen_ = true;
  if (ctx_.HeaderRefused()) {
    // A header was refused (Context::SetHeader): a bare 500, whatever was set since.
    hdr_.clear();
    status_ = 500;
    hdr_.set(bhttp::field::content_length, "0");
  }
  bool bodyAllowed = BodyAllowed();
  auto cl = hdr_.find(bhttp::field::content_length);
  if (cl != hdr_.end()) {
    try {
      declared_ = std::stoll(std::string(cl->value()));
    } catch (...) {
      declared_ = -1;
      hdr_.erase(bhttp::field::content_length);
    }
  }
  if (!bodyAllowed) {
    if (status_ == 204 || status_ < 200) hdr_.erase(bhttp::field::content_length);
    hdr_.erase(bhttp::field::transfer_encoding);
    declared_ = -1;
  } else if (declared_ < 0) {
    if (finishing && !head_) {
      hdr_.set(bhttp::field::content_length, std::to_string(size_));
      declared_ = static_cast<int64_t>(size_);
    } else if (finishing && head_) {
      // A HEAD reply that declared nothing: nothing to add.
    } else if (version_ >= 11) {
      chunked_ = !head_;
      if (chunked_) hdr_.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      keepAlive_ = false;  // the close delimits the body
    }
  }
  bool reqKeep = c_.parser && c_.parser->keep_alive();
  if (!reqKeep || ctx_.ClosingAfterReply()) keepAlive_ = false;
  if (keepAlive_ && c_.parser && !c_.parser->is_done()) {
    // Unread body: the connection survives only if the rest can be drained after the reply.
    auto e = c_.parser->get().find(bhttp::field::expect);
    bool waitsForContinue = e != c_.parser->get().end() &&
                            beast::iequals(e->value(), "100-continue") && !c_.continueSent;
    int64_t len = ctx_.ContentLength();
    bool tooMuch = len < 0 || static_cast<uint64_t>(len) - ctx_.BodyBytesRead() > kDrainBudget;
    if (waitsForContinue || tooMuch) keepAlive_ = false;
  }
  if (!keepAlive_) {
    hdr_.set(bhttp::field::connection, "close");
  } else if (version_ < 11) {
    hdr_.set(bhttp::field::connection, "keep-alive");
  }
  if (hdr_.find(bhttp::field::date) == hdr_.end()) hdr_.set(bhttp::field::date, CachedDate());

  std::string_view reason = StatusText(status_);
  out_.reserve(256 + out_.size());
  out_.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out_.append(std::to_string(status_));
  out_.push_back(' ');
  out_.append(reason.empty() ? std::string_view("status code") : reason);
  out_.append("\r\n");
  for (const auto& f : hdr_) {
    out_.append(f.name_string());
    out_.append(": ");
    out_.append(f.value());
    out_.append("\r\n");
  }
  out_.append("\r\n");
}

bool ConnWriter::Write(std::string_view data) {
  if (c_.failed || finished_) return false;
  if (!committed_) Commit(false);
  if (data.empty() || ctx_.HeaderRefused()) return true;
  size_ += data.size();
  if (head_ || !BodyAllowed()) return true;
  if (declared_ >= 0) {
    // Never send more than declared: the excess would be read as the next reply.
    uint64_t room = size_ - data.size() <= static_cast<uint64_t>(declared_)
                        ? static_cast<uint64_t>(declared_) - (size_ - data.size())
                        : 0;
    if (data.size() > room) {
      data = data.substr(0, room);
      keepAlive_ = false;
    }
  }
  if (chunked_) {
    char head[32];
    int n = snprintf(head, sizeof head, "%zx\r\n", data.size());
    out_.append(head, n);
    if (data.size() >= 32 * 1024) {
      if (!c_.Send(out_, data)) return false;
      out_.assign("\r\n");
      return true;
    }
    out_.append(data);
    out_.append("\r\n");
  } else {
    if (data.size() >= 32 * 1024) {
      bool ok = c_.Send(out_, data);
      out_.clear();
      return ok;
    }
    out_.append(data);
  }
  if (out_.size() >= 64 * 1024) {
    bool ok = c_.Send(out_);
    out_.clear();
    return ok;
  }
  return true;
}

std::optional<bool> ConnWriter::SendFile(int fd, int64_t offset, int64_t length) {
  if (c_.failed || finished_) return false;
  if (!committed_) Commit(false);
  // Only where the bytes go out as they are, within what was declared.
  if (head_ || !BodyAllowed() || chunked_ || declared_ < 0 ||
      size_ + static_cast<uint64_t>(length) > static_cast<uint64_t>(declared_))
    return std::nullopt;
  size_ += static_cast<uint64_t>(length);
  bool ok = c_.SendFile(out_, fd, offset, length);
  out_.clear();
  return ok;
}

bool ConnWriter::Flush() {
  if (c_.failed) return false;
  // Sends the headers even if no body was written yet, which also rules out a computed
  // Content-Length later.
  if (!committed_) Commit(false);
  if (out_.empty()) return true;
  bool ok = c_.Send(out_);
  out_.clear();
  return ok;
}

bool ConnWriter::Finish() {
  if (finished_) return !c_.failed;
  if (c_.failed) {
    finished_ = true;
    return false;
  }
  if (ctx_.Aborted()) {
    finished_ = true;
    // An aborted reply that was not yet committed is still sent whole, with "Connection: close".
    keepAlive_ = false;
    if (committed_) return false;  // leave the cut reply unterminated; the close tells
  }
  if (!committed_) Commit(true);
  finished_ = true;
  if (chunked_) out_.append("0\r\n\r\n");
  if (declared_ >= 0 && !head_ && BodyAllowed() && size_ < static_cast<uint64_t>(declared_))
    keepAlive_ = false;  // short body: only the close can end it
  bool ok = out_.empty() ? true : c_.Send(out_);
  out_.clear();
  return ok;
}

// ---------------------------------------------------------------- Server state

struct Server::State {
  net::io_context ioc;
  net::steady_timer sweep{HttpLoop()};
  tcp::acceptor acc{ioc};
  std::mutex m;
  std::condition_variable cv;
  std::set<Conn*> conns;
  bool stopping = false;
  bool listening = false;
};

namespace {

void ShutdownFd(int fd) {
  // Shutdown wakes a thread blocked on the socket but leaves the descriptor open, so its owner
  // still closes it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void BadRequest(Conn& c, int code) {
  // Writes to the connection directly, without a ConnWriter. The reply announces a close, so the
  // caller must leave its loop afterwards.
  std::string body = fmt::format("{} {}", code, StatusText(code));
  c.Send(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Connection: close\r\nContent-Length: {}\r\n\r\n",
                     code, StatusText(code), body.size()),
         body);
}

// Reads and drops what is left of the request body, at most `budget` bytes.
bool DrainBody(Context& ctx, uint64_t budget) {
  char tmp[16 * 1024];
  while (!ctx.BodyDone()) {
    long n = ctx.ReadBody(tmp, sizeof tmp);
    if (n < 0) return false;
    if (n == 0) break;
    // Compared before subtracting, because the unsigned budget would wrap around.
    if (static_cast<uint64_t>(n) > budget) return false;
    budget -= n;
  }
  return true;
}

// One HTTP connection. Between requests it waits on the HTTP loop and costs a socket, a buffer
// and a timer; once a request's head is in, its handler runs right there, on the thread that
// read it, with the socket to itself (reads of the body and writes of the reply block there),
// and the connection goes back to waiting when the reply is done.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> st, const Router* router, const ServerOptions& opts,
          tcp::socket sock)
      : st_(std::move(st)), router_(router), opts_(opts), c_(std::move(sock)) {}

  Conn& conn() { return c_; }

  // A new connection: its first request's head is due within the header time-out.
  void Start() {
    NewHead();
    ReadSome();
  }

 private:
  // The deadline of the phase that starts now (0: none); past it the sweep of the server
  // shuts the connection, and the pending read ends with an error.
  void Due(std::chrono::milliseconds after) {
    c_.deadline.store((std::chrono::steady_clock::now() + after).time_since_epoch().count());
  }

  void NewHead() {
    c_.parser.emplace();
    c_.parser->header_limit(static_cast<std::uint32_t>(opts_.headerLimit));
    c_.parser->body_limit(boost::none);
    c_.continueSent = false;
    Due(opts_.headerTimeout);
  }

  // Between requests: the next bytes are due within the idle time-out, the head then within
  // the header time-out from its first byte.
  void WaitNext() {
    c_.parser.reset();  // an idle connection keeps no request head
    if (c_.buf.size() > 0) {  // the next request is already here
      NewHead();
      return Parse();
    }
    if (c_.buf.capacity() > 16 * 1024) c_.buf.shrink_to_fit();
    Due(opts_.idleTimeout);
    ReadSome();
  }

  void ReadSome() {
    auto into = c_.buf.prepare(std::max<size_t>(512, c_.buf.capacity() - c_.buf.size()));
    c_.sock.async_read_some(into, [self = shared_from_this()](boost::system::error_code ec,
                                                               size_t n) {
      Conn& c = self->c_;
      if (ec) {
        if (!c.parser) return self->End(false);  // closed or timed out while idle
        if (ec == net::error::eof) c.parser->put_eof(ec);
        return self->HeadFailed(ec);
      }
      c.buf.commit(n);
      if (!c.parser) self->NewHead();
      self->Parse();
    });
  }

  // Takes what the buffer holds of the head; reads on while it is incomplete.
  void Parse() {
    boost::system::error_code ec;
    size_t used = c_.parser->put(c_.buf.data(), ec);
    c_.buf.consume(used);
    if (ec == bhttp::error::need_more || (!ec && !c_.parser->is_header_done())) return ReadSome();
    if (ec) return HeadFailed(ec);
    c_.deadline.store(0);  // handlers, bodies and replies have no time-out
    Serve();
  }

  void HeadFailed(boost::system::error_code ec) {
    if (c_.timedOut.load()) return End(false);
    int code = 0;
    if (ec == bhttp::error::header_limit) code = 431;
    else if (ec != bhttp::error::end_of_stream && ec != net::error::eof && c_.buf.size() > 0)
      code = 400;
    if (code != 0) {
      ServingScope serving;  // the write may block
      BadRequest(c_, code);
    }
    End(false);
  }

  // The request, its reply, and what the connection does next.
  void Serve() {
    bool keep = false, hijacked = false;
    {
      ServingScope serving;
      try {
        keep = Handle(hijacked);
      } catch (...) {
        spdlog::error("http: serving a request failed: {}", CurrentExceptionText());
        keep = false;
      }
    }
    if (hijacked) return End(true);
    if (!keep) return End(false);
    WaitNext();
  }

  bool Handle(bool& hijacked) {
    Conn& c = c_;
    Context ctx(c);
    if (ctx.Path().empty() || ctx.Path()[0] != '/') {
      BadRequest(c, 400);
      return false;
    }
    try {
      router_->Dispatch(ctx);
    } catch (...) {
      // No recovery step in this chain: still never show the failure to the client.
      spdlog::error("http: handler failed: {}\n{}", CurrentExceptionText(),
                    CurrentExceptionStack());
      if (ctx.Writer().Reset()) {
        DropBodyHeaders(ctx.ResponseHeaders());
        ctx.Writer().WriteHeader(500);
        ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
        ctx.Writer().Write("500 Internal Server Error");
      } else {
        ctx.AbortConnection();
      }
    }
    if (ctx.Hijacked()) {
      hijacked = true;
      return false;
    }
    ctx.Finish();
    auto* w = dynamic_cast<ConnWriter*>(ctx.WriterPtr().get());
    bool keep = !c.failed && !ctx.ClosingAfterReply() && c.parser->keep_alive() &&
                (w == nullptr || w->KeepAlive());
    if (keep && !ctx.BodyDone()) {
      // A client waiting for "100 Continue" that we never sent will not send the body.
      bool expects = false;
      auto e = c.parser->get().find(bhttp::field::expect);
      if (e != c.parser->get().end()) expects = beast::iequals(e->value(), "100-continue");
      if ((expects && !c.continueSent) || !DrainBody(ctx, kDrainBudget)) keep = false;
    }
    return keep;
  }

  void End(bool hijacked) {
    boost::system::error_code ec;
    c_.deadline.store(0);
    std::lock_guard<std::mutex> lk(st_->m);
    st_->conns.erase(&c_);
    // A taken-over connection lives on through the descriptor its new owner holds: only ours
    // is closed.
    if (!hijacked) c_.sock.shutdown(tcp::socket::shutdown_both, ec);
    c_.sock.close(ec);
    st_->cv.notify_all();
  }

  std::shared_ptr<Server::State> st_;
  const Router* router_;
  const ServerOptions opts_;
  Conn c_;
};

// Every so often: connections past the deadline of their phase are shut (their read then
// fails and they end). Runs under the server's lock, which also guards every close.
void Sweep(std::shared_ptr<Server::State> st, std::chrono::milliseconds period) {
  st->sweep.expires_after(period);
  st->sweep.async_wait([st, period](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lk(st->m);
    if (st->stopping) return;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (Conn* c : st->conns) {
      int64_t d = c->deadline.load();
      if (d != 0 && now >= d) {
        c->deadline.store(0);
        c->timedOut.store(true);
        ShutdownFd(c->sock.native_handle());
      }
    }
    Sweep(st, period);
  });
}

}  // namespace

// ---------------------------------------------------------------- Server

Server::Server(const Router& router, ServerOptions opts)
    : router_(router), opts_(opts), st_(std::make_shared<State>()) {}

// Waits for the registered connections, whose threads hold a plain pointer to router_.
Server::~Server() { Stop(); }

utils::Status Server::Listen(const std::string& addr) {
  std::string host, port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:8080" gives host "::1"
  // and port "8080".
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos || end + 1 >= addr.size() || addr[end + 1] != ':')
      return utils::Status::Errorf("listen tcp {}: missing port in address", addr);
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      return utils::Status::Errorf("listen tcp {}: missing port in address", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    // Rejects trailing text such as "80x" and anything above 65535. Port 0 passes and lets the
    // system choose; Port() then tells which.
    if (used != port.size() || p > 65535) throw std::invalid_argument("port");
  } catch (...) {
    return utils::Status::Errorf("listen tcp {}: unknown port", addr);
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // No host means all interfaces: one IPv6 socket that also takes IPv4, through the v6_only
    // option set before bind.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(st_->ioc);
      auto r = res.resolve(host, port, ec);
      if (ec || r.empty())
        return utils::Status::Errorf("listen tcp {}: lookup {}: no such host", addr, host);
      // Only the first address of a name is used.
      ep = r.begin()->endpoint();
    } else {
      ep = tcp::endpoint(a, static_cast<unsigned short>(p));
    }
  }
  auto& acc = st_->acc;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return utils::Status::Errorf("listen tcp {}: {}", addr, ec.message());
  if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    // Closed again so that another Listen can open the acceptor.
    acc.close();
    return utils::Status::Errorf("listen tcp {}: bind: {}", addr, ec.message());
  }
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return utils::Status::Errorf("listen tcp {}: listen: {}", addr, ec.message());
  }
  addr_ = addr;
  st_->listening = true;
  return {};
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = st_->acc.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

utils::Status Server::Serve() {
  if (!st_->listening) return utils::Status::Error("http: Server not listening");
  auto st = st_;
  {
    // A tenth of the shorter time-out: a connection is closed at most that late.
    auto period = std::clamp(std::min(opts_.idleTimeout, opts_.headerTimeout) / 10,
                             std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    std::lock_guard<std::mutex> lk(st->m);
    if (!st->stopping) Sweep(st, period);
  }
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s(HttpLoop());
    st->acc.accept(s, ec);
    {
      std::lock_guard<std::mutex> lk(st->m);
      if (st->stopping) return {};
    }
    if (ec) {
      if (ec == net::error::interrupted || ec == net::error::connection_aborted) continue;
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return utils::Status::Errorf("accept: {}", ec.message());
    }
    auto ses = std::make_shared<Session>(st, &router_, opts_, std::move(s));
    Conn& c = ses->conn();
    c.sock.set_option(tcp::no_delay(true), ec);
    auto ep = c.sock.remote_endpoint(ec);
    if (!ec) {
      c.remote = ep.address().is_v6()
                     ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                     : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    {
      std::lock_guard<std::mutex> lk(st->m);
      if (st->stopping) return {};
      if (st->conns.size() >= opts_.maxConnections) {
        // Over the cap: closed at once, the listener goes on.
        c.sock.close(ec);
        continue;
      }
      st->conns.insert(&c);
    }
    ses->Start();
  }
}

utils::Status Server::ListenAndServe(const std::string& addr) {
  auto s = Listen(addr);
  if (!s.ok()) {
    std::fprintf(stdout, "%s\n", s.message().c_str());
    std::fflush(stdout);
    return s;
  }
  std::fprintf(stdout, "listening on %s (%s)\n", addr.c_str(), ModeName().c_str());
  // Flushed because Serve now blocks and the line could otherwise sit in a buffered stdout.
  std::fflush(stdout);
  return Serve();
}

utils::Status Server::Start(const std::string& addr) {
  auto s = Listen(addr);
  if (!s.ok()) return s;
  // The socket already listens here, so Port() is valid once Start returns. Errors after this
  // point are only logged.
  bg_ = std::thread([this] {
    auto r = Serve();
    if (!r.ok()) spdlog::error("http: {}", r.message());
  });
  return {};
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lk(st_->m);
    if (st_->stopping) {
      // already stopped
    }
    st_->stopping = true;
    st_->sweep.cancel();
    if (st_->acc.is_open()) ShutdownFd(st_->acc.native_handle());
    for (Conn* c : st_->conns) ShutdownFd(c->sock.native_handle());
  }
  if (bg_.joinable()) bg_.join();
  std::unique_lock<std::mutex> lk(st_->m);
  st_->cv.wait(lk, [&] { return st_->conns.empty(); });
  if (st_->acc.is_open()) {
    boost::system::error_code ec;
    st_->acc.close(ec);
  }
}

size_t Server::OpenConnections() const {
  std::lock_guard<std::mutex> lk(st_->m);
  // A taken-over connection stops counting once ServeConnection has removed it.
  return st_->conns.size();
}

}  // namespace web
