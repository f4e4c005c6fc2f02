// The transcoding service's HTTP server: its middleware (key=value request log, recovery), the
// route table switched on by the configuration, the reply forms every handler shares, "/ping".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brellmox/configs/configs.h"
#include "utils/status.h"
#include "web/context.h"
#include "web/router.h"
#include "web/server.h"

namespace brellmox {

// A route handler: answers the call itself, or returns an error that the server answers with
// its error reply (when nothing was answered yet).
using HandlerFunc = std::function<utils::Status(web::Context&)>;

struct Route {
  std::string method;
  std::string path;
  HandlerFunc handler;
};

// The routes the configuration switches on, in mounting order.
std::vector<Route> RouteTable(const configs::Config& cfg);

// Reply forms.
void ReplyText(web::Context& c, int status, std::string_view text);
template <class T>
void ReplyJSON(web::Context& c, int status, const T& value);
// Status 500 with the reason phrase, or the error's own text in debug mode.
void ErrorReply(web::Context& c, const utils::Status& err, bool debug);

// The router with the middleware and every route of the table mounted; the route lines are
// logged when `logRoutes`.
std::unique_ptr<web::Router> BuildRouter(const configs::Config& cfg, bool logRoutes);

// A running service on a background thread (tests and benchmarks); the port is chosen by the
// system when 0.
class Service {
 public:
  explicit Service(const configs::Config& cfg);
  ~Service();
  utils::Status Start(const std::string& addr = "127.0.0.1:0");
  uint16_t Port() const;
  void Stop();

 private:
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
};

// Builds the server from the configuration and serves until the process ends; a failure to
// listen is written to standard output and ends the process with status 1.
[[noreturn]] void StartServer(const configs::Config& cfg);

}  // namespace brellmox

#include "utils/json.h"

namespace brellmox {
template <class T>
void ReplyJSON(web::Context& c, int status, const T& value) {
  c.JSON(status, utils::JsonEncode(value));
}
}  // namespace brellmox
