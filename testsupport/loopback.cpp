#include "testsupport/loopback.h"

#include <utility>

#include "web/router.h"
#include "web/server.h"

namespace testsupport {

LoopbackHttp::LoopbackHttp(std::function<void(web::Context&)> serve) : router_(std::make_unique<web::Router>()) {
  router_->NoRoute(std::move(serve));
}

LoopbackHttp::~LoopbackHttp() { Stop(); }

utils::Status LoopbackHttp::Start(uint16_t port) {
  server_ = std::make_unique<web::Server>(*router_);
  return server_->Start("127.0.0.1:" + std::to_string(port));
}

void LoopbackHttp::Stop() {
  if (server_) server_->Stop();
}

uint16_t LoopbackHttp::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace testsupport
