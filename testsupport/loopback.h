// The listener the loopback fakes share: one HTTP server on 127.0.0.1 (a free port unless one
// is given) that hands every request to one function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "utils/status.h"

namespace web {
class Router;
class Server;
class Context;
}  // namespace web

namespace testsupport {

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::function<void(web::Context&)> serve);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  utils::Status Start(uint16_t port = 0);  // 127.0.0.1; port 0 takes a free one
  void Stop();            // waits for the connections; no-op before Start
  uint16_t Port() const;  // 0 before Start

 private:
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
};

}  // namespace testsupport
