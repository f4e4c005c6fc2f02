#include "web/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>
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

// The socket's reactor-side state (its descriptor and registration), which the session's own
// read operation needs.
struct SocketAccess : tcp::socket {
  static auto& Impl(tcp::socket& s) { return (s.*(&SocketAccess::impl_)).get_implementation(); }
};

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
        reactor_(net::use_service<net::detail::reactor>(pool)),
        readOp_(std::make_unique<ReadOp>()),
        pingTimer_(ex_),
        readTimer_(ex_),
        writeTimer_(ex_),
        writeDeadline_(ex_) {}

  websocket::stream<tcp::socket>& ws() { return ws_; }
  // The connection's descriptor: after the handshake, frames are read and written on it here.
  tcp::socket& sock() { return ws_.next_layer(); }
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
  // The session's one read of its socket, made once and used for every read: the reactor
  // performs it when the socket is readable (see StartRead). It holds the session while it is
  // under way.
  class ReadOp : public net::detail::reactor_op {
   public:
    ReadOp() : reactor_op(boost::system::error_code(), &ReadOp::Perform, &ReadOp::Complete) {}
    int fd = -1;
    char* data = nullptr;
    size_t size = 0;
    std::shared_ptr<Session> owner;

   private:
    static status Perform(reactor_op* base) {
      auto* o = static_cast<ReadOp*>(base);
      if (!net::detail::socket_ops::non_blocking_recv1(o->fd, o->data, o->size, 0, true, o->ec_,
                                                       o->bytes_transferred_))
        return not_done;  // nothing there yet: the op waits for the socket to become readable
      return o->ec_ || o->bytes_transferred_ < o->size ? done_and_exhausted : done;
    }
    // `owner` is null when the pool is torn down with the read still queued.
    static void Complete(void* owner, net::detail::operation* base, const boost::system::error_code&,
                         size_t) {
      auto* o = static_cast<ReadOp*>(base);
      std::shared_ptr<Session> s = std::move(o->owner);  // may be the last: o is not used after
      if (owner && s) s->OnRead(o->ec_, o->bytes_transferred_);
    }
  };

  struct Op {
    enum Kind { kText, kPing, kPong, kClose } kind;
    OutText text;  // kText; kPong: the ping's payload in `head`
    int code = 0;
    std::string frameHead = {};  // the frame's header (and a close frame's code), while it is written
  };

  void StartOnStrand() {
    boost::system::error_code ec;
    sock().non_blocking(true, ec);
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

  // The frames of the connection are read here rather than by the WebSocket stream: once the
  // socket is readable, one read takes what it holds and every complete frame in it is
  // handled before the next wait (no read attempt that finds nothing, no operation per
  // frame). The rules are the stream's: client frames masked, no reserved bits, control
  // frames whole and short, continuations only within a message, text valid UTF-8, a message
  // no larger than maxMessageSize; a peer breaking one is sent the close code for it.
  void ReadNext() {
    if (ended_ || readStopped_) return;
    for (;;) {
      switch (NextFrame()) {
        case kFrameHandled:
          if (ended_ || readStopped_) return;
          continue;
        case kFramePaused:
          return;  // reading resumes once the receive queue takes the frame
        case kNeedBytes:
          break;
      }
      break;
    }
    // An empty buffer goes back to its start, and a large one (a large message) is let go.
    if (rbeg_ == rend_) {
      rbeg_ = rend_ = 0;
      if (rcap_ > kKeptReadBuffer) {
        rbuf_.reset();
        rcap_ = 0;
      }
    }
    if (rend_ == rcap_) MakeRoom(rcap_ == 0 ? kKeptReadBuffer : rbeg_ > 0 ? rcap_ : rcap_ * 2);
    StartRead();
  }

  // Reads into the free end of the buffer once the socket has bytes, through the reactor the
  // socket is registered with (edge-triggered, once, when the socket was assigned). Unlike a
  // wait for readiness, this re-arms no registration per read; unlike async_read_some, a read
  // shorter than the room it had counts as having emptied the socket, so the next read waits
  // for the socket to become readable again instead of first trying it and finding nothing.
  // A read that filled the room is tried again at once, as more may be waiting.
  void StartRead() {
    auto& impl = SocketAccess::Impl(sock());
    ReadOp& op = *readOp_;
    if (op.owner) return;  // one read at a time: this one is under way
    op.fd = impl.socket_;
    op.data = rbuf_.get() + rend_;
    op.size = rcap_ - rend_;
    op.ec_ = {};
    op.bytes_transferred_ = 0;
    op.owner = shared_from_this();
    reactor_.start_op(net::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &op, true, true);
  }

  void OnRead(boost::system::error_code ec, size_t n) {
    if (ended_ || readStopped_) return;
    if (!ec && n == 0) ec = net::error::eof;
    if (!ec) {
      rend_ += n;
      ReadNext();
      return;
    }
    if (closing_ && (ec == net::error::operation_aborted || ec == net::error::eof)) {
      End({});
    } else {
      End(utils::Status::Errorf("read: {}", ec.message()));
    }
  }

  // Room for at least `want` bytes from the start of the buffer: what is not yet handled
  // moves to the front first.
  void MakeRoom(size_t want) {
    if (rbeg_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rbeg_, rend_ - rbeg_);
      rend_ -= rbeg_;
      rbeg_ = 0;
    }
    if (rcap_ < want) {
      // Not cleared: only what is read into it is ever touched.
      std::unique_ptr<char[]> bigger(new char[want]);
      if (rend_ > 0) std::memcpy(bigger.get(), rbuf_.get(), rend_);
      rbuf_ = std::move(bigger);
      rcap_ = want;
    }
  }

  enum FrameStep { kFrameHandled, kFramePaused, kNeedBytes };

  // Handles the next complete frame of the buffer, if there is one.
  FrameStep NextFrame() {
    const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.get() + rbeg_);
    const size_t have = rend_ - rbeg_;
    if (have < 2) return kNeedBytes;
    const bool fin = (p[0] & 0x80) != 0;
    const uint8_t rsv = p[0] & 0x70;
    const uint8_t op = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7f;
    size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (have < head) return kNeedBytes;
    const bool control = op >= 0x8;
    if (op == 0x1 || op == 0x2) {
      if (inMessage_) return Fail(websocket::error::bad_data_frame, websocket::close_code::protocol_error);
    } else if (op == 0x0) {
      if (!inMessage_) return Fail(websocket::error::bad_continuation, websocket::close_code::protocol_error);
    } else if (op < 0x8 || op > 0xA) {
      return Fail(websocket::error::bad_opcode, websocket::close_code::protocol_error);
    } else if (!fin) {
      return Fail(websocket::error::bad_control_fragment, websocket::close_code::protocol_error);
    } else if (len > 125) {
      return Fail(websocket::error::bad_control_size, websocket::close_code::protocol_error);
    }
    if (rsv) return Fail(websocket::error::bad_reserved_bits, websocket::close_code::protocol_error);
    if (!masked) return Fail(websocket::error::bad_unmasked_frame, websocket::close_code::protocol_error);
    size_t at = 2;
    if (len == 126) {
      len = (uint64_t(p[2]) << 8) | p[3];
      if (len < 126) return Fail(websocket::error::bad_size, websocket::close_code::protocol_error);
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len < 65536) return Fail(websocket::error::bad_size, websocket::close_code::protocol_error);
      at = 10;
    }
    uint8_t key[4];
    std::memcpy(key, p + at, 4);
    // A message above the limit fails as soon as its size is known, whole or in fragments.
    if (!control && opts_->maxMessageSize && len > opts_->maxMessageSize - std::min(msg_.size(), opts_->maxMessageSize))
      return Fail(websocket::error::message_too_big, websocket::close_code::too_big);
    if (have - head < len) {
      if (rcap_ - rbeg_ < head + len) MakeRoom(head + len);
      return kNeedBytes;
    }
    auto* payload = reinterpret_cast<uint8_t*>(rbuf_.get() + rbeg_ + head);
    for (size_t i = 0; i < len; ++i) payload[i] ^= key[i & 3];
    const std::string_view data(reinterpret_cast<const char*>(payload), len);
    rbeg_ += head + len;
    if (control) return ControlFrame(op, data);
    if (op != 0x0) {
      inMessage_ = true;
      textMessage_ = op == 0x1;
      utf8_.reset();
    }
    if (textMessage_ && !utf8_.write(payload, len))
      return Fail(websocket::error::bad_frame_payload, websocket::close_code::bad_payload);
    if (!fin) {
      msg_.append(data);
      return kFrameHandled;
    }
    inMessage_ = false;
    if (textMessage_ && !utf8_.finish())
      return Fail(websocket::error::bad_frame_payload, websocket::close_code::bad_payload);
    std::string msg;
    if (msg_.empty()) {
      msg.assign(data);
    } else {
      msg_.append(data);
      msg.swap(msg_);
    }
    Touch();
    if (closing_) return kFrameHandled;  // the handler asked to close: frames still coming are dropped
    return Deliver(std::move(msg)) ? kFrameHandled : kFramePaused;
  }

  FrameStep ControlFrame(uint8_t op, std::string_view data) {
    if (op == 0x9) {  // ping: answered with its payload
      Enqueue(Op{Op::kPong, OutText(std::string(data)), 0});
      return kFrameHandled;
    }
    if (op == 0xA) {  // pong
      Touch();
      return kFrameHandled;
    }
    // Close: a code (and a reason) or nothing.
    int code = 0;
    std::string reason;
    if (data.size() == 1) return Fail(websocket::error::bad_close_size, websocket::close_code::protocol_error);
    if (data.size() >= 2) {
      code = (uint8_t(data[0]) << 8) | uint8_t(data[1]);
      if (!websocket::detail::is_valid_close_code(static_cast<uint16_t>(code)))
        return Fail(websocket::error::bad_close_code, websocket::close_code::protocol_error);
      reason.assign(data.substr(2));
      websocket::detail::utf8_checker check;
      if (!check.write(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()) || !check.finish())
        return Fail(websocket::error::bad_close_payload, websocket::close_code::protocol_error);
    }
    readStopped_ = true;
    if (closing_) {
      End({});  // the answer to our close
      return kFrameHandled;
    }
    Log(kInfo, fmt::format("connection {} closed by peer ({} {})", remote_, code, reason));
    // Answered with its code (normal when it had none); the connection ends once that is sent.
    CloseWith(code ? code : 1000, utils::OkStatus());
    return kFrameHandled;
  }

  // The peer broke a rule of the protocol: it is sent the close code for it, and the
  // connection ends with the failure once that is sent.
  FrameStep Fail(websocket::error e, websocket::close_code code) {
    readStopped_ = true;
    const boost::system::error_code ec = websocket::make_error_code(e);
    CloseWith(code, e == websocket::error::message_too_big
                        ? utils::Status::Errorf("read limit exceeded: message above {} bytes", opts_->maxMessageSize)
                        : utils::Status::Errorf("read: {}", ec.message()));
    return kFrameHandled;
  }

  // Sends a close frame with `code`, then ends the connection with `why`.
  void CloseWith(int code, utils::Status why) {
    if (ended_) return;
    if (closeWritten_) {  // ours is sent already
      End(std::move(why));
      return;
    }
    if (closing_) {  // ours is on its way: the connection ends once it is sent
      endAfterClose_ = true;
      closeWhy_ = std::move(why);
      return;
    }
    endAfterClose_ = true;
    closeWhy_ = std::move(why);
    Enqueue(Op{Op::kClose, {}, code});
  }

  // Hands a frame to the frame sink or the receive queue: false when reading pauses because
  // the queue is full (and so does the read deadline: a slow handler is not the peer's
  // fault); reading resumes once the queue takes the frame.
  bool Deliver(std::string msg) {
    if (ended_) return false;
    if (*sock_.sink && sock_.in->Size() == 0 && (*sock_.sink)(msg)) return true;
    if (sock_.in->TryOffer(msg) || sock_.in->IsClosed()) return true;  // closed: frames are dropped
    readPaused_ = true;
    utils::AsyncSelect(net::bind_executor(ex_,
                                          [self = shared_from_this()](int) {
                                            if (self->ended_) return;
                                            self->readPaused_ = false;
                                            self->Touch();
                                            self->ReadNext();
                                          }),
                       utils::OnSend(*sock_.in, std::move(msg), [](bool) {}));
    return false;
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
    if (isClose) {
      writeTimer_.expires_after(std::min(opts_->writeWait, std::chrono::milliseconds(3000)));
      writeTimer_.async_wait([self](boost::system::error_code ec) {
        if (ec || self->ended_) return;
        self->End({}, true);  // the peer did not answer the close: drop it
      });
    } else {
      writeDue_ = std::chrono::steady_clock::now() + opts_->writeWait;
      if (!writeDeadlineArmed_) ArmWriteDeadline();
    }
    // Frames to the peer are written as the stream would write them: one unmasked frame per
    // text, with the shortest length form.
    auto done = [self](boost::system::error_code ec, size_t) { self->OnWritten(ec); };
    switch (op.kind) {
      case Op::kText: {
        const OutText& t = op.text;
        op.frameHead = ServerFrameHead(0x81, t.size());
        std::array<net::const_buffer, 4> bufs{net::buffer(op.frameHead), net::buffer(t.head),
                                              t.body ? net::buffer(*t.body) : net::const_buffer(),
                                              net::buffer(t.tail)};
        net::async_write(sock(), bufs, std::move(done));
        break;
      }
      case Op::kPing:
        op.frameHead = ServerFrameHead(0x89, 0);
        net::async_write(sock(), net::buffer(op.frameHead), std::move(done));
        break;
      case Op::kPong: {
        op.frameHead = ServerFrameHead(0x8A, op.text.head.size());
        std::array<net::const_buffer, 2> bufs{net::buffer(op.frameHead), net::buffer(op.text.head)};
        net::async_write(sock(), bufs, std::move(done));
        break;
      }
      case Op::kClose:
        closing_ = true;
        Log(kInfo, fmt::format("closing connection {} with code {}", remote_, op.code));
        op.frameHead = ServerFrameHead(0x88, 2);
        op.frameHead.push_back(static_cast<char>((op.code >> 8) & 0xff));
        op.frameHead.push_back(static_cast<char>(op.code & 0xff));
        net::async_write(sock(), net::buffer(op.frameHead), std::move(done));
        break;
    }
  }

  // The write deadline of frames other than the close: writeWait after the write began. Rather
  // than arming a timer for every frame and cancelling it once the frame is written, one timer
  // checks when it fires whether a write is still under way past its deadline; it is armed
  // again only while a write is under way.
  void ArmWriteDeadline() {
    writeDeadlineArmed_ = true;
    writeDeadline_.expires_at(writeDue_);
    writeDeadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->writeDeadlineArmed_ = false;
      if (ec || self->ended_ || self->writeDue_ == kNoWrite) return;
      if (std::chrono::steady_clock::now() >= self->writeDue_) {
        self->End(utils::Status::Error("write deadline exceeded"), true);
        return;
      }
      self->ArmWriteDeadline();
    });
  }

  void OnWritten(boost::system::error_code ec) {
    if (wq_.empty()) return;
    const Op::Kind kind = wq_.front().kind;
    wq_.pop_front();
    if (kind == Op::kClose) writeTimer_.cancel();
    else writeDue_ = kNoWrite;
    if (ended_) return;
    if (kind == Op::kClose) {
      closeWritten_ = true;
      if (endAfterClose_ || ec) {
        End(std::move(closeWhy_));
        return;
      }
      // Ours: the peer's close answers it (ReadNext ends the connection then), or the close
      // wait runs out.
      writeTimer_.expires_after(std::min(opts_->writeWait, std::chrono::milliseconds(3000)));
      writeTimer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
        if (e || self->ended_) return;
        self->End({}, true);
      });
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
    writeDeadline_.cancel();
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

  static constexpr size_t kKeptReadBuffer = 1024;  // a device's frames are a few hundred bytes

  const std::shared_ptr<const SocketOptions> opts_;
  Executor ex_;
  websocket::stream<tcp::socket> ws_;
  tcp::socket spare_;  // a second descriptor of the connection, for the lingering close
  net::detail::reactor& reactor_;   // the shard's, which the socket is registered with
  std::unique_ptr<ReadOp> readOp_;
  net::steady_timer pingTimer_, readTimer_, writeTimer_;
  net::steady_timer writeDeadline_;  // see ArmWriteDeadline
  static constexpr std::chrono::steady_clock::time_point kNoWrite = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point writeDue_ = kNoWrite;  // of the frame being written
  bool writeDeadlineArmed_ = false;
  std::unique_ptr<char[]> rbuf_;  // bytes read (made on the first read), [rbeg_, rend_) not yet handled
  size_t rcap_ = 0, rbeg_ = 0, rend_ = 0;
  std::string msg_;                 // a fragmented message so far
  bool inMessage_ = false;          // between a message's first frame and its last
  bool textMessage_ = false;
  websocket::detail::utf8_checker utf8_;
  bool readStopped_ = false;        // a close was read, or the peer broke the protocol
  bool endAfterClose_ = false;      // the close frame being sent ends the connection, with closeWhy_
  bool closeWritten_ = false;
  utils::Status closeWhy_;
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

std::string ServerFrameHead(uint8_t first, size_t n) {
  std::string h;
  h.push_back(static_cast<char>(first));
  if (n < 126) {
    h.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  return h;
}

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
