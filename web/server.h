// The HTTP listener. Connections wait for their requests on the HTTP event loop (workers.h),
// so an idle one costs a socket and a buffer, no thread; a request's handler runs on the loop
// thread that read it, and a handler that waits (600 s and more) has its part of the loop
// taken over by another thread, so it never delays another request. Keep-alive and pipelining
// follow HTTP/1.1. A connection idle between requests and a request head that is slow to come
// in are closed after their time-outs; bodies and replies have none, nor a size limit unless a
// route sets one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "utils/status.h"
#include "web/router.h"

namespace web {

// Name of the serving mode: the environment variable "WEB_MODE" when set, else "development".
std::string ModeName();

struct ServerOptions {
  size_t headerLimit = 1 << 20;  // bytes of request line and headers
  // A kept-alive connection with no next request after this long is closed.
  std::chrono::milliseconds idleTimeout{75'000};
  // A request whose head is not complete this long after it began (or, on a new connection,
  // after the connect) is closed.
  std::chrono::milliseconds headerTimeout{30'000};
  // Open HTTP connections at most; new ones beyond are closed at once. Connections taken over
  // by the WebSocket binding are not counted.
  size_t maxConnections = 50'000;
};

class Server {
 public:
  // The router must outlive the server; it is only read while serving.
  explicit Server(const Router& router, ServerOptions opts = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener: ":8823" (every interface), "host:port", "[v6]:port"; port 0 picks a
  // free one (see Port()).
  utils::Status Listen(const std::string& addr);
  uint16_t Port() const;
  const std::string& Address() const { return addr_; }
  // Accepts until Stop(); returns a failure of the listener ("" status when stopped).
  utils::Status Serve();
  // Listen, then write "listening on %s (%s)\n" (address, ModeName()) to standard output and
  // Serve. A listener that cannot open writes its error to standard output and returns it.
  utils::Status ListenAndServe(const std::string& addr);
  // Listen and Serve on a background thread (tests, embedding).
  utils::Status Start(const std::string& addr);
  // Closes the listener, shuts every open connection and waits until every one has ended (a
  // handler that is still waiting is waited for).
  void Stop();
  // HTTP connections open right now (idle or serving; not those taken over by WebSocket).
  size_t OpenConnections() const;

  struct State;

 private:
  const Router& router_;
  ServerOptions opts_;
  std::shared_ptr<State> st_;
  std::string addr_;
  std::thread bg_;
};

}  // namespace web
