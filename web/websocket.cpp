#include "web/websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "web/conn.h"

namespace web {

namespace websocket = boost::beast::websocket;

namespace {

enum Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(const SocketOptions& o)
      : opts_(o),
        ws_(ioc_),
        work_(net::make_work_guard(ioc_)),
        pingTimer_(ioc_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        retryTimer_(ioc_) {}

  net::io_context& ioc() { return ioc_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

  void Log(int level, const std::string& msg) const {
    if (opts_.skipLogging || level > opts_.logLevel || !opts_.logger) return;
    opts_.logger(opts_.logPrefix + msg);
  }

  void Init(Socket& s, std::string remote) {
    sock_ = &s;
    remote_ = std::move(remote);
  }

  // On the io thread.
  void Start() {
    auto self = shared_from_this();
    std::weak_ptr<Session> weak = self;
    ws_.control_callback([weak](websocket::frame_type kind, boost::beast::string_view) {
      if (auto s = weak.lock())
        if (kind == websocket::frame_type::pong) s->ArmReadDeadline();
    });
    ArmPing();
    ArmReadDeadline();
    ReadNext();
  }

  // From any thread: queue a frame; `done(ok)` runs on the io thread.
  void PostText(std::string msg, std::function<void(bool)> done) {
    auto self = shared_from_this();
    net::post(ioc_, [self, m = std::move(msg), d = std::move(done)]() mutable {
      self->Enqueue(Op{Op::kText, std::move(m), 0, std::move(d)});
    });
  }
  void PostClose(int code) {
    auto self = shared_from_this();
    net::post(ioc_, [self, code] { self->Enqueue(Op{Op::kClose, {}, code, {}}); });
  }

  void WaitEnded() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return endedFlag_; });
  }
  bool Ended() {
    std::lock_guard<std::mutex> lk(m_);
    return endedFlag_;
  }
  void ReleaseWork() { work_.reset(); }

 private:
  struct Op {
    enum Kind { kText, kPing, kClose } kind;
    std::string data;
    int code;
    std::function<void(bool)> done;
  };

  void ArmPing() {
    pingTimer_.expires_after(opts_.pingPeriod);
    pingTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      self->Enqueue(Op{Op::kPing, {}, 0, {}});
      self->ArmPing();
    });
  }

  void ArmReadDeadline() {
    if (ended_) return;
    readTimer_.expires_after(opts_.pongWait);
    readTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      self->End(utils::Status::Error("read deadline exceeded: no frame or pong in time"), true);
    });
  }

  void ReadNext() {
    if (ended_) return;
    ws_.async_read(rbuf_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(boost::system::error_code ec) {
    if (ended_) return;
    if (ec) {
      if (ec == websocket::error::closed) {
        auto reason = ws_.reason();
        Log(kInfo, fmt::format("connection {} closed by peer ({} {})", remote_,
                               static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())));
        End({});
      } else if (closing_ && (ec == net::error::operation_aborted || ec == net::error::eof)) {
        End({});
      } else if (ec == websocket::error::message_too_big) {
        End(utils::Status::Errorf("read limit exceeded: message above {} bytes",
                                  opts_.maxMessageSize));
      } else {
        End(utils::Status::Errorf("read: {}", ec.message()));
      }
      return;
    }
    std::string msg = boost::beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    ArmReadDeadline();
    Deliver(std::move(msg));
  }

  // Hands a frame to the receive queue. While the queue is full, reading pauses (and so does
  // the read deadline: a slow handler is not the peer's fault).
  void Deliver(std::string msg) {
    if (ended_) return;
    if (sock_->in->TrySend(msg)) {
      ReadNext();
      return;
    }
    if (sock_->in->IsClosed()) {
      ReadNext();  // the handler stopped listening: frames are dropped
      return;
    }
    readTimer_.cancel();
    retryTimer_.expires_after(std::chrono::milliseconds(2));
    retryTimer_.async_wait([self = shared_from_this(), m = std::move(msg)](
                               boost::system::error_code ec) mutable {
      if (ec || self->ended_) return;
      if (self->sock_->in->TrySend(m) || self->sock_->in->IsClosed()) {
        self->ArmReadDeadline();
        self->ReadNext();
      } else {
        self->Deliver(std::move(m));
      }
    });
  }

  void Enqueue(Op op) {
    if (ended_ || closing_) {
      if (op.done) op.done(false);
      return;
    }
    wq_.push_back(std::move(op));
    if (!writing_) DoWrite();
  }

  void DoWrite() {
    if (ended_ || wq_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Op& op = wq_.front();
    auto self = shared_from_this();
    auto deadline = op.kind == Op::kClose
                        ? std::min(opts_.writeWait, std::chrono::milliseconds(3000))
                        : opts_.writeWait;
    writeTimer_.expires_after(deadline);
    bool isClose = op.kind == Op::kClose;
    writeTimer_.async_wait([self, isClose](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      if (isClose) self->End({}, true);  // the peer did not answer the close: drop it
      else self->End(utils::Status::Error("write deadline exceeded"), true);
    });
    auto onDone = [self](boost::system::error_code ec, size_t = 0) { self->OnWritten(ec); };
    switch (op.kind) {
      case Op::kText:
        ws_.text(true);
        ws_.async_write(net::buffer(op.data), onDone);
        break;
      case Op::kPing:
        ws_.async_ping({}, [self](boost::system::error_code ec) { self->OnWritten(ec); });
        break;
      case Op::kClose:
        closing_ = true;
        Log(kInfo, fmt::format("closing connection {} with code {}", remote_, op.code));
        ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(op.code)),
                        [self](boost::system::error_code ec) { self->OnWritten(ec); });
        break;
    }
  }

  void OnWritten(boost::system::error_code ec) {
    if (wq_.empty()) return;
    Op op = std::move(wq_.front());
    wq_.pop_front();
    writeTimer_.cancel();
    if (op.done) op.done(!ec && !ended_);
    if (ended_) return;
    if (op.kind == Op::kClose) {
      End({});
      return;
    }
    if (ec) {
      End(utils::Status::Errorf("write: {}", ec.message()));
      return;
    }
    DoWrite();
  }

  void End(utils::Status why, bool hard = false) {
    if (ended_) return;
    ended_ = true;
    pingTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    retryTimer_.cancel();
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    if (hard) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
    } else {
      // Our descriptor is a duplicate: closing it leaves the connection up for the lingering
      // close in ServeWebSocket, which lets the peer read our close frame.
      sock.cancel(ec);
    }
    sock.close(ec);
    hardEnd_ = hard;
    for (auto& op : wq_)
      if (op.done) op.done(false);
    wq_.clear();
    if (!why.ok()) {
      Log(kError, fmt::format("connection {} failed: {}", remote_, why.message()));
      sock_->err->TrySend(why);
    }
    Log(kInfo, fmt::format("connection {} ended", remote_));
    sock_->done->Close();
    sock_->out->Close();
    sock_->disconnect->Close();
    {
      std::lock_guard<std::mutex> lk(m_);
      endedFlag_ = true;
    }
    cv_.notify_all();
  }

  const SocketOptions& opts_;
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  net::steady_timer pingTimer_, readTimer_, writeTimer_, retryTimer_;
  boost::beast::flat_buffer rbuf_;
  std::deque<Op> wq_;
  bool writing_ = false, closing_ = false, ended_ = false;  // io thread only
  Socket* sock_ = nullptr;
  std::string remote_;
  std::mutex m_;
  std::condition_variable cv_;
  bool endedFlag_ = false;
  bool hardEnd_ = false;

 public:
  bool HardEnd() const { return hardEnd_; }  // read after WaitEnded
};

// Stops sending, then reads and drops what the peer still sends until it closes or a second
// has passed: closing a socket with unread data resets the connection, and the peer would lose
// the close frame (a client still writing an oversized message, for one).
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buf[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    struct pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

bool OriginAllowed(const std::string& pattern, const std::string& origin) {
  if (origin.empty() || pattern == ".*") return true;
  try {
    return std::regex_search(origin, std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

void ServeWebSocket(Context& c, const SocketOptions& opts, const SocketHandler& handler) {
  auto log = [&](int level, const std::string& m) {
    if (!opts.skipLogging && level <= opts.logLevel && opts.logger) opts.logger(opts.logPrefix + m);
  };
  if (!c.IsWebSocketUpgrade() || c.Method() != "GET") {
    log(kWarning, fmt::format("{} {}: not a websocket handshake", c.Method(), c.Path()));
    c.SetHeader("Sec-Websocket-Version", "13");
    c.String(400, "400 Bad Request");
    return;
  }
  if (!OriginAllowed(opts.allowedOrigin, c.Header("Origin"))) {
    log(kWarning, fmt::format("{}: origin {} not allowed", c.Path(), c.Header("Origin")));
    c.String(403, "403 Forbidden");
    return;
  }
  Conn& conn = c.Connection();
  boost::system::error_code ec;
  auto local = conn.sock.local_endpoint(ec);
  if (ec) return;
  int fd = ::dup(conn.sock.native_handle());
  if (fd < 0) {
    c.String(500, "500 Internal Server Error");
    return;
  }
  // The connection is the binding's from here: the HTTP loop ends after this call.
  c.MarkHijacked();
  c.Writer().WriteHeader(101);

  auto session = std::make_shared<Session>(opts);
  session->ws().next_layer().assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }

  Socket sock;
  sock.params = c.Params();
  sock.remoteAddr = c.RemoteAddr();
  sock.in = std::make_shared<utils::Chan<std::string>>(opts.receiveQueue);
  sock.out = std::make_shared<utils::Chan<std::string>>(opts.sendQueue);
  sock.done = std::make_shared<utils::Chan<utils::Unit>>(0);
  sock.err = std::make_shared<utils::Chan<utils::Status>>(1);
  sock.disconnect = std::make_shared<utils::Chan<int>>(1);
  session->Init(sock, c.RemoteAddr());

  auto& ws = session->ws();
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(opts.maxMessageSize);
  ws.auto_fragment(false);
  ws.accept(conn.parser->get(), ec);
  if (ec) {
    log(kError, fmt::format("handshake with {} failed: {}", c.RemoteAddr(), ec.message()));
    boost::system::error_code ig;
    ws.next_layer().close(ig);
    return;
  }
  log(kInfo, fmt::format("connection {} opened on {}", c.RemoteAddr(), c.Path()));

  session->Start();
  std::thread io([session] { session->ioc().run(); });
  std::thread pump([session, out = sock.out] {
    while (auto m = out->Recv()) {
      std::promise<bool> sent;
      auto f = sent.get_future();
      session->PostText(std::move(*m), [&sent](bool ok) { sent.set_value(ok); });
      if (!f.get()) break;
    }
  });
  std::thread closer([session, d = sock.disconnect] {
    if (auto code = d->Recv()) session->PostClose(*code);
  });

  try {
    handler(sock);
  } catch (...) {
    log(kError, fmt::format("handler of {} failed: {}", c.Path(), CurrentExceptionText()));
  }
  if (!session->Ended()) session->PostClose(1000);
  session->WaitEnded();
  pump.join();
  closer.join();
  session->ReleaseWork();
  io.join();
  if (!session->HardEnd()) LingeringClose(conn.sock.native_handle());
}

Handler WebSocketHandler(SocketOptions opts, SocketHandler handler) {
  auto o = std::make_shared<SocketOptions>(std::move(opts));
  return [o, handler = std::move(handler)](Context& c) { ServeWebSocket(c, *o, handler); };
}

}  // namespace web
