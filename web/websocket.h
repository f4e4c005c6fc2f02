// WebSocket binding: upgrades an HTTP call and hands the connection to its handler as queues.
//
// The handler gets the route's named segments, a receive queue of text frames (`in`), a send
// queue of text frames (`out`), a done signal (`done`, closed when the connection has ended),
// an error queue (`err`, the failure that ended it) and a disconnect queue (`disconnect`, a
// close code to close the connection with). The binding pings every pingPeriod, drops a peer
// that stays silent (no frame, no pong) for pongWait, fails a write that takes longer than
// writeWait, and closes the connection (1009) on a message above maxMessageSize, whether it
// comes whole or in fragments.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

struct Socket {
  std::map<std::string, std::string> params;  // named segments of the route
  std::string remoteAddr;                     // "ip:port"
  std::shared_ptr<utils::Chan<std::string>> in;       // frames from the peer
  std::shared_ptr<utils::Chan<std::string>> out;      // text frames to the peer
  std::shared_ptr<utils::Chan<utils::Unit>> done;     // closed when the connection ended
  std::shared_ptr<utils::Chan<utils::Status>> err;    // the failure that ended it (capacity 1)
  std::shared_ptr<utils::Chan<int>> disconnect;       // close code -> close handshake, end
};

using SocketHandler = std::function<void(Socket&)>;

// Upgrades the call (a request that is no WebSocket handshake, or whose origin is not allowed,
// is answered 400 / 403 and the handler is not called), runs the handler on this thread, and
// when it returns closes the connection with 1000 if it is still open. Returns when the
// connection and every helper thread of it have ended.
void ServeWebSocket(Context& c, const SocketOptions& opts, const SocketHandler& handler);

// A route handler serving WebSocket connections with these options.
Handler WebSocketHandler(SocketOptions opts, SocketHandler handler);

}  // namespace web
