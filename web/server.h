// The HTTP listener: every connection is served on a thread of its own, so a handler that
// waits (600 s and more) never delays another request. Keep-alive and pipelining follow
// HTTP/1.1; there are no read or write time-outs and no body size limit unless a route sets one.
#pragma once

#include <atomic>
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
  // Closes the listener, shuts every open connection and waits until every connection thread
  // has ended (a handler that is still waiting is waited for).
  void Stop();
  // Connections being served right now.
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
