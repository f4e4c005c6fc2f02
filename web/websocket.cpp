#include "web/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "utils/chan_async.h"
#include "web/conn.h"
#include "web/pool.h"

namespace web {

namespace websocket = boost::beast::websocket;

namespace {

enum Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// A shard of the socket pool runs on one thread, so its executor serialises the connection's
// handlers as a strand would, without a strand's cost.
using Executor = net::io_context::executor_type;

// One upgraded connection. Everything below runs on the connection's shard, except the
// constructor, the handshake (before anything is started), the posting entry points and
// WaitFinished.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<const SocketOptions> o, net::io_context& pool)
      : opts_(std::move(o)),
        ex_(pool.get_executor()),
        ws_(ex_),
        spare_(ex_),
        pingTimer_(ex_),
        readTimer_(ex_),
        writeTimer_(ex_) {}

  websocket::stream<tcp::socket>& ws() { return ws_; }
  tcp::socket& spare() { return spare_; }
  Socket& socket() { return sock_; }
  const Executor& executor() const { return ex_; }

  void Log(int level, const std::string& msg) const {
    if (opts_->skipLogging || level > opts_->logLevel || !opts_->logger) return;
    opts_->logger(opts_->logPrefix + msg);
  }

  void Init(const Context& c) {
    remote_ = c.RemoteAddr();
    sock_.params = c.Params();
    sock_.remoteAddr = c.RemoteAddr();
    sock_.in = std::make_shared<utils::Chan<std::string>>(opts_->receiveQueue);
    sock_.out = std::make_shared<utils::Chan<OutText>>(opts_->sendQueue);
    sock_.done = std::make_shared<utils::Chan<utils::Unit>>(0);
    sock_.err = std::make_shared<utils::Chan<utils::Status>>(1);
    sock_.disconnect = std::make_shared<utils::Chan<int>>(1);
    sock_.executor = ex_;
    sock_.sink = std::make_shared<FrameSink>();
  }

  void Start() {
    net::dispatch(ex_, [self = shared_from_this()] { self->StartOnStrand(); });
  }

  // Closes with 1000 unless the connection is closing or over (the handler has returned).
  void CloseIfOpen() {
    net::post(ex_, [self = shared_from_this()] {
      if (!self->ended_ && !self->closing_) self->Enqueue(Op{Op::kClose, {}, 1000});
    });
  }

  // From a thread outside the pool: returns once the connection is closed for good.
  void WaitFinished() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return finished_; });
  }

 private:
  struct Op {
    enum Kind { kText, kPing, kClose } kind;
    OutText text;
    int code = 0;
  };

  void StartOnStrand() {
    std::weak_ptr<Session> weak = shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, boost::beast::string_view) {
      if (auto s = weak.lock())
        if (kind == websocket::frame_type::pong) s->Touch();
    });
    Touch();
    ArmPing();
    ArmReadDeadline();
    ReadNext();
    PumpNext();
    WaitDisconnect();
  }

  // ---- reading ----

  void ArmPing() {
    pingTimer_.expires_after(opts_->pingPeriod);
    pingTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      self->Enqueue(Op{Op::kPing, {}, 0});
      self->ArmPing();
    });
  }

  // The read deadline: pongWait after the last frame or pong. Rather than re-arming a timer
  // for every frame, the timer checks when it fires whether anything was read meanwhile.
  void Touch() { lastRead_ = std::chrono::steady_clock::now(); }

  void ArmReadDeadline() {
    if (ended_) return;
    readTimer_.expires_at(lastRead_ + opts_->pongWait);
    readTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      if (self->readPaused_ ||
          std::chrono::steady_clock::now() < self->lastRead_ + self->opts_->pongWait) {
        if (self->readPaused_) self->Touch();  // a slow handler is not the peer's fault
        self->ArmReadDeadline();
        return;
      }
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
                               static_cast<int>(reason.code),
                               std::string(reason.reason.data(), reason.reason.size())));
        End({});
      } else if (closing_ && (ec == net::error::operation_aborted || ec == net::error::eof)) {
        End({});
      } else if (ec == websocket::error::message_too_big) {
        End(utils::Status::Errorf("read limit exceeded: message above {} bytes",
                                  opts_->maxMessageSize));
      } else {
        End(utils::Status::Errorf("read: {}", ec.message()));
      }
      return;
    }
    std::string msg = boost::beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > kKeptReadBuffer) rbuf_.shrink_to_fit();
    Touch();
    Deliver(std::move(msg));
  }

  // Hands a frame to the receive queue. While the queue is full, reading pauses (and so does
  // the read deadline: a slow handler is not the peer's fault).
  void Deliver(std::string msg) {
    if (ended_) return;
    if (*sock_.sink && sock_.in->Size() == 0 && (*sock_.sink)(msg)) {
      ReadNext();
      return;
    }
    if (sock_.in->TryOffer(msg) || sock_.in->IsClosed()) {
      ReadNext();  // a closed queue: the handler stopped listening, frames are dropped
      return;
    }
    readPaused_ = true;
    utils::AsyncSelect(net::bind_executor(ex_,
                                          [self = shared_from_this()](int) {
                                            if (self->ended_) return;
                                            self->readPaused_ = false;
                                            self->Touch();
                                            self->ReadNext();
                                          }),
                       utils::OnSend(*sock_.in, std::move(msg), [](bool) {}));
  }

  // ---- writing ----

  // Takes the next frame of the send queue once the previous one is written, so that the
  // queue, and not the connection, holds what the handler sends ahead.
  void PumpNext() {
    if (ended_) return;
    if (auto m = sock_.out->TryRecv()) {
      Enqueue(Op{Op::kText, std::move(*m), 0});
      return;
    }
    auto self = shared_from_this();
    utils::AsyncSelect(net::bind_executor(ex_, [](int) {}),
                       utils::OnRecv(*sock_.out, [self](std::optional<OutText> m) {
                         if (m && !self->ended_) self->Enqueue(Op{Op::kText, std::move(*m), 0});
                       }));
  }

  void WaitDisconnect() {
    auto self = shared_from_this();
    utils::AsyncSelect(net::bind_executor(ex_, [](int) {}),
                       utils::OnRecv(*sock_.disconnect, [self](std::optional<int> code) {
                         if (code && !self->ended_ && !self->closing_)
                           self->Enqueue(Op{Op::kClose, {}, *code});
                       }));
  }

  void Enqueue(Op op) {
    if (ended_ || closing_) return;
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
    const bool isClose = op.kind == Op::kClose;
    writeTimer_.expires_after(isClose ? std::min(opts_->writeWait, std::chrono::milliseconds(3000))
                                      : opts_->writeWait);
    writeTimer_.async_wait([self, isClose](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      if (isClose) self->End({}, true);  // the peer did not answer the close: drop it
      else self->End(utils::Status::Error("write deadline exceeded"), true);
    });
    switch (op.kind) {
      case Op::kText: {
        ws_.text(true);
        const OutText& t = op.text;
        std::array<net::const_buffer, 3> bufs{
            net::buffer(t.head), t.body ? net::buffer(*t.body) : net::const_buffer(),
            net::buffer(t.tail)};
        ws_.async_write(bufs, [self](boost::system::error_code ec, size_t) { self->OnWritten(ec); });
        break;
      }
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
    const Op::Kind kind = wq_.front().kind;
    wq_.pop_front();
    writeTimer_.cancel();
    if (ended_) return;
    if (kind == Op::kClose) {
      End({});
      return;
    }
    if (ec) {
      End(utils::Status::Errorf("write: {}", ec.message()));
      return;
    }
    if (kind == Op::kText) PumpNext();
    DoWrite();
  }

  // ---- the end ----

  void End(utils::Status why, bool hard = false) {
    if (ended_) return;
    ended_ = true;
    pingTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    wq_.clear();
    if (!why.ok()) {
      Log(kError, fmt::format("connection {} failed: {}", remote_, why.message()));
      sock_.err->TrySend(why);
    }
    Log(kInfo, fmt::format("connection {} ended", remote_));
    sock_.done->Close();
    sock_.out->Close();
    sock_.disconnect->Close();
    sock_.in->Close();
    auto& sock = ws_.next_layer();
    boost::system::error_code ec;
    if (hard) {
      spare_.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      spare_.close(ec);
      Finished();
      return;
    }
    // The stream's descriptor goes (whatever the stream still does with it ends); the
    // connection stays up through the spare one for the lingering close.
    sock.cancel(ec);
    sock.close(ec);
    net::post(ex_, [self = shared_from_this()] { self->Linger(); });
  }

  // Stops sending, then reads and drops what the peer still sends until it closes or a
  // second has passed: closing a socket with unread data resets the connection, and the peer
  // would lose the close frame (a client still writing an oversized message, for one).
  void Linger() {
    boost::system::error_code ec;
    spare_.shutdown(tcp::socket::shutdown_send, ec);
    lingerBuf_ = std::make_unique<std::array<char, 4096>>();
    writeTimer_.expires_after(std::chrono::seconds(1));
    writeTimer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (e) return;
      boost::system::error_code ig;
      self->spare_.close(ig);  // the drain below ends with an error
    });
    Drain();
  }

  void Drain() {
    spare_.async_read_some(
        net::buffer(*lingerBuf_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
          if (!ec) {
            self->Drain();
            return;
          }
          self->writeTimer_.cancel();
          boost::system::error_code ig;
          self->spare_.close(ig);
          self->Finished();
        });
  }

  void Finished() {
    {
      std::lock_guard<std::mutex> lk(m_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  static constexpr size_t kKeptReadBuffer = 4096;

  const std::shared_ptr<const SocketOptions> opts_;
  Executor ex_;
  websocket::stream<tcp::socket> ws_;
  tcp::socket spare_;  // a second descriptor of the connection, for the lingering close
  net::steady_timer pingTimer_, readTimer_, writeTimer_;
  boost::beast::flat_buffer rbuf_;
  std::deque<Op> wq_;
  bool writing_ = false, closing_ = false, ended_ = false;
  bool readPaused_ = false;  // the receive queue is full
  std::chrono::steady_clock::time_point lastRead_;
  std::unique_ptr<std::array<char, 4096>> lingerBuf_;
  Socket sock_;
  std::string remote_;
  std::mutex m_;
  std::condition_variable cv_;
  bool finished_ = false;
};

bool OriginAllowed(const std::string& pattern, const std::string& origin) {
  if (origin.empty() || pattern == ".*") return true;
  try {
    return std::regex_search(origin, std::regex(pattern));
  } catch (const std::regex_error&) {
    return false;
  }
}

// Answers what is no upgrade, takes the connection over and completes the handshake; null
// when the handler is not to run.
std::shared_ptr<Session> Upgrade(Context& c, std::shared_ptr<const SocketOptions> opts,
                                 net::io_context& pool) {
  auto log = [&](int level, const std::string& m) {
    if (!opts->skipLogging && level <= opts->logLevel && opts->logger)
      opts->logger(opts->logPrefix + m);
  };
  if (!c.IsWebSocketUpgrade() || c.Method() != "GET") {
    log(kWarning, fmt::format("{} {}: not a websocket handshake", c.Method(), c.Path()));
    c.SetHeader("Sec-Websocket-Version", "13");
    c.String(400, "400 Bad Request");
    return nullptr;
  }
  if (!OriginAllowed(opts->allowedOrigin, c.Header("Origin"))) {
    log(kWarning, fmt::format("{}: origin {} not allowed", c.Path(), c.Header("Origin")));
    c.String(403, "403 Forbidden");
    return nullptr;
  }
  Conn& conn = c.Connection();
  boost::system::error_code ec;
  auto local = conn.sock.local_endpoint(ec);
  if (ec) return nullptr;
  // Our own descriptors of the connection (the request's socket is closed when its loop
  // ends): one for the stream, one for the lingering close at the end.
  int fd = ::dup(conn.sock.native_handle());
  int fd2 = fd < 0 ? -1 : ::dup(fd);
  if (fd2 < 0) {
    if (fd >= 0) ::close(fd);
    c.String(500, "500 Internal Server Error");
    return nullptr;
  }
  // The connection is the binding's from here: the HTTP loop ends after this call.
  c.MarkHijacked();
  c.Writer().WriteHeader(101);

  auto session = std::make_shared<Session>(opts, pool);
  session->ws().next_layer().assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::close(fd2);
    return nullptr;
  }
  session->spare().assign(local.protocol(), fd2, ec);
  if (ec) {
    ::close(fd2);
    return nullptr;
  }
  session->Init(c);
  auto& ws = session->ws();
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(opts->maxMessageSize);
  ws.auto_fragment(false);
  // No operation of the stream is pending yet, so the handshake may run on this thread.
  ws.accept(conn.parser->get(), ec);
  if (ec) {
    log(kError, fmt::format("handshake with {} failed: {}", c.RemoteAddr(), ec.message()));
    boost::system::error_code ig;
    ws.next_layer().close(ig);
    session->spare().close(ig);
    return nullptr;
  }
  log(kInfo, fmt::format("connection {} opened on {}", c.RemoteAddr(), c.Path()));
  session->Start();
  return session;
}

void ServeBlocking(Context& c, std::shared_ptr<const SocketOptions> opts,
                   const SocketHandler& handler) {
  auto session = Upgrade(c, opts, SocketPool());
  if (!session) return;
  try {
    handler(session->socket());
  } catch (...) {
    session->Log(kError, fmt::format("handler of {} failed: {}", c.Path(), CurrentExceptionText()));
  }
  session->CloseIfOpen();
  session->WaitFinished();
}

}  // namespace

void ServeWebSocket(Context& c, const SocketOptions& opts, const SocketHandler& handler) {
  // The options outlive the connection: this call returns only once it has ended.
  ServeBlocking(c, std::shared_ptr<const SocketOptions>(&opts, [](const SocketOptions*) {}),
                handler);
}

Handler WebSocketHandler(SocketOptions opts, SocketHandler handler) {
  auto o = std::make_shared<const SocketOptions>(std::move(opts));
  return [o, handler = std::move(handler)](Context& c) { ServeBlocking(c, o, handler); };
}

Handler AsyncWebSocketHandler(SocketOptions opts, AsyncSocketHandler handler,
                              std::function<std::string(Context&)> affinity) {
  auto o = std::make_shared<const SocketOptions>(std::move(opts));
  return [o, handler = std::move(handler), affinity = std::move(affinity)](Context& c) {
    auto session = Upgrade(c, o, affinity ? SocketPoolFor(affinity(c)) : SocketPool());
    if (!session) return;
    std::string path = c.Path();
    net::co_spawn(
        session->executor(),
        [session, handler, path]() -> net::awaitable<void> {
          try {
            co_await handler(session->socket());
          } catch (...) {
            session->Log(kError, fmt::format("handler of {} failed: {}", path, CurrentExceptionText()));
          }
          session->CloseIfOpen();
        },
        net::detached);
  };
}

}  // namespace web
