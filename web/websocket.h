// WebSocket binding: upgrades an HTTP call and hands the connection to its handler as queues.
//
// The handler gets the route's named segments, a receive queue of text frames (`in`), a send
// queue of text frames (`out`), a done signal (`done`, closed when the connection has ended),
// an error queue (`err`, the failure that ended it) and a disconnect queue (`disconnect`, a
// close code to close the connection with). The binding pings every pingPeriod, drops a peer
// that stays silent (no frame, no pong) for pongWait, fails a write that takes longer than
// writeWait, and closes the connection (1009) on a message above maxMessageSize, whether it
// comes whole or in fragments. When the connection has ended the receive queue is closed too
// (frames already queued can still be read).
//
// Every connection's input and output run on the shared socket pool (web/pool.h), not on a
// thread of its own. A blocking handler (WebSocketHandler) keeps the request's thread while
// it runs; a coroutine handler (AsyncWebSocketHandler) gives it back at once and runs on the
// connection's shard of the socket pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "utils/chan.h"
#include "utils/status.h"
#include "web/context.h"
#include "web/middleware.h"

namespace web {

struct SocketOptions {
  LineSink logger = StdoutLine;           // where log lines go
  std::string logPrefix = "[sockets] ";   // in front of every line (no date or time)
  int logLevel = 2;                       // 0 error, 1 warning, 2 information, 3 debug
  bool skipLogging = false;
  std::chrono::milliseconds writeWait{60000};
  std::chrono::milliseconds pongWait{60000};    // read deadline after the last read or pong
  std::chrono::milliseconds pingPeriod{48000};
  size_t maxMessageSize = 65536;
  size_t sendQueue = 10;
  size_t receiveQueue = 10;
  std::string allowedOrigin = ".*";      // regular expression over the "Origin" header
};

// A text frame to send: the bytes of head, then of body, then of tail. The body is shared, so
// one large text can go to many connections without a copy each.
struct OutText {
  std::string head;
  std::shared_ptr<const std::string> body;
  std::string tail;

  OutText() = default;
  OutText(std::string text) : head(std::move(text)) {}  // NOLINT: a plain text is a frame
  OutText(const char* text) : head(text) {}             // NOLINT
  OutText(std::string h, std::shared_ptr<const std::string> b, std::string t)
      : head(std::move(h)), body(std::move(b)), tail(std::move(t)) {}

  size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
  std::string Str() const {
    std::string s;
    s.reserve(size());
    s.append(head);
    if (body) s.append(*body);
    s.append(tail);
    return s;
  }
  friend bool operator==(const OutText& a, std::string_view b) { return a.Str() == b; }
};

// Takes a frame straight from the connection's reader, on the connection's shard, in order:
// true when it took the frame (moved from), false to leave it (untouched) to the receive queue.
using FrameSink = std::function<bool(std::string&)>;

struct Socket {
  std::map<std::string, std::string> params;  // named segments of the route
  std::string remoteAddr;                     // "ip:port"
  std::shared_ptr<utils::Chan<std::string>> in;       // frames from the peer
  std::shared_ptr<utils::Chan<OutText>> out;          // text frames to the peer
  std::shared_ptr<utils::Chan<utils::Unit>> done;     // closed when the connection ended
  std::shared_ptr<utils::Chan<utils::Status>> err;    // the failure that ended it (capacity 1)
  std::shared_ptr<utils::Chan<int>> disconnect;       // close code -> close handshake, end
  boost::asio::any_io_executor executor;              // the connection's (one-thread) shard
  // Empty unless a coroutine handler sets it (on the shard): while set, each frame is offered
  // to it first, and only while the receive queue is empty, so no frame overtakes another.
  std::shared_ptr<FrameSink> sink;
};

using SocketHandler = std::function<void(Socket&)>;
using AsyncSocketHandler = std::function<boost::asio::awaitable<void>(Socket&)>;

// The header of an unmasked frame (as a server sends it) of `n` payload bytes: `first` holds
// FIN and the opcode (0x81 a whole text frame), the length in its shortest form.
std::string ServerFrameHead(uint8_t first, size_t n);

// Upgrades the call (a request that is no WebSocket handshake, or whose origin is not allowed,
// is answered 400 / 403 and the handler is not called), runs the handler on this thread, and
// when it returns closes the connection with 1000 if it is still open. Returns when the
// connection and every helper thread of it have ended.
void ServeWebSocket(Context& c, const SocketOptions& opts, const SocketHandler& handler);

// A route handler serving WebSocket connections with these options.
Handler WebSocketHandler(SocketOptions opts, SocketHandler handler);

// As WebSocketHandler, with a coroutine run on the connection's shard: the request's thread
// returns as soon as the connection is upgraded. When the coroutine ends the connection is
// closed with 1000 if it is still open. The Socket stays valid until the coroutine ends.
// Connections whose `affinity` key is the same are served by the same shard of the socket
// pool (web/pool.h); without it they are spread in turn.
Handler AsyncWebSocketHandler(SocketOptions opts, AsyncSocketHandler handler,
                              std::function<std::string(Context&)> affinity = nullptr);

}  // namespace web
