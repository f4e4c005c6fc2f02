/*
 * Builds the router from the configuration and serves it, either through Service or by blocking in
 * StartServer. A request passes the request log, then recovery, then the wrapped handler; a
 * returned error or a caught exception goes to ErrorReply, and the log reads the resulting status
 * on the way out. BuildRouter stores the debug mode in g_debug, which the wrappers read at request
 * time, so the router built last decides it for the whole process.
 */
#include "brellmox/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "brellmox/hlsroutes.h"
#include "brellmox/kvlog/kvlog.h"
#include "brellmox/transcode.h"
#include "web/middleware.h"

namespace brellmox {

using utils::Status;

namespace {

// A duration the way the request log prints it: "1.5ms", "2.000125s", "1m2.5s", "150µs".
std::string DurationText(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  // Writes v / unit without trailing zeros. The remainder is padded to the unit's number of zeros:
  // 2000125000 ns over a second leaves 125000, padded to "000125000" and cut to "2.000125".
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      int digits = 0;
      for (uint64_t x = unit; x > 1; x /= 10) ++digits;
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xc2\xb5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out = sign;
  uint64_t h = u / 3600000000000ull;
  u %= 3600000000000ull;
  uint64_t m = u / 60000000000ull;
  u %= 60000000000ull;
  // Once there are hours, minutes are written even when 0: 3600 s gives "1h0m0s", while 62.5 s
  // gives "1m2.5s".
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + frac(u, 1000000000) + "s";
}

bool g_debug = false;

web::Middleware RequestLogging() {
  return [](web::Context& c, const std::function<void()>& next) {
    auto start = std::chrono::steady_clock::now();
    kvlog::Fields f = {{"request", c.RequestURI()}, {"method", c.Method()}, {"remote", c.RemoteAddr()}};
    if (std::string id = c.Header("X-Request-Id"); !id.empty()) f.push_back({"request_id", id});
    kvlog::Info("started handling request", std::move(f));
    // Returns normally even when the handler throws, because Recovery sits inside this middleware;
    // otherwise the "completed" entry would be skipped.
    next();
    int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    int status = c.StatusCode();
    kvlog::Info("completed handling request",
                {{"status", status},
                 {"text_status", web::StatusText(status)},
                 {"took", DurationText(took)},
                 {"measure#web.latency", took}});
  };
}

web::Middleware Recovery() {
  return [](web::Context& c, const std::function<void()>& next) {
    try {
      next();
    } catch (...) {
      // Text and stack are taken inside the catch block, the one place where the exception is
      // still current.
      std::string text = web::CurrentExceptionText();
      std::string stack = web::CurrentExceptionStack();
      ErrorReply(c, Status::Errorf("{}\n{}", text, stack), g_debug);
    }
  };
}

web::Handler Wrap(HandlerFunc h) {
  return [h = std::move(h)](web::Context& c) {
    Status st = h(c);
    if (!st.ok()) ErrorReply(c, st, g_debug);
  };
}

}  // namespace

void ReplyText(web::Context& c, int status, std::string_view text) { c.String(status, text); }

void ErrorReply(web::Context& c, const Status& err, bool debug) {
  if (debug) std::cout << "[ERROR] " << err.message() << std::endl;
  if (c.Written()) return;  // the handler has answered: the error changes nothing
  // With debug off the client sees just the reason phrase, and the error's own text is not printed
  // either.
  c.String(500, debug ? std::string_view(err.message()) : web::StatusText(500));
}

std::vector<Route> RouteTable(const configs::Config& cfg) {
  std::vector<Route> routes;
  const auto& conv = cfg.Ffmpeg.Conversions;
  if (cfg.TransConfig.TransServerOn) {
    routes.push_back({"POST", "/get_trans_file", GetConvertedFile(conv)});
    routes.push_back({"POST", "/transcode", TranscodePost(conv)});
    routes.push_back({"POST", "/transcode_local", Transcode_local(conv)});
  }
  if (cfg.HlsConfig.HLSOn) {
    routes.push_back({"POST", "/hls_push", PushHLSTar()});
    routes.push_back({"POST", "/hls_check_push", CheckHLSPush()});
    routes.push_back({"POST", "/hls_trans_push", TranscodeToHLS(conv)});
    routes.push_back({"POST", "/hls_remove", RemoveHLS()});
  }
  routes.push_back({"GET", "/ping", [](web::Context& c) {
                      ReplyText(c, 200, "pong");
                      return Status();
                    }});
  return routes;
}

std::unique_ptr<web::Router> BuildRouter(const configs::Config& cfg, bool logRoutes) {
  g_debug = cfg.Server.Debug;
  // This can only lower the threshold: building a later router without debug leaves the level at
  // debug, so the tests set it back themselves.
  if (g_debug) kvlog::SetLevel(kvlog::Level::Debug);
  auto router = std::make_unique<web::Router>();
  // Logging is mounted before Recovery so that it encloses it and records the 500 of a caught
  // exception.
  router->Use(RequestLogging());
  router->Use(Recovery());
  std::vector<Route> routes = RouteTable(cfg);
  for (auto& r : routes) router->Handle(r.method, r.path, Wrap(r.handler));
  if (logRoutes) {
    kvlog::Info("Starting the server...", {{"port", cfg.Server.Port}, {"debug", cfg.Server.Debug}});
    for (auto& r : routes) kvlog::Info(r.method + " " + r.path);
  }
  return router;
}

Service::Service(const configs::Config& cfg) : router_(BuildRouter(cfg, false)) {}
// server_ is declared after router_, so it is destroyed first and does not outlive the router it
// refers to.
Service::~Service() { Stop(); }

Status Service::Start(const std::string& addr) {
  server_ = std::make_unique<web::Server>(*router_);
  return server_->Start(addr);
}

// 0 until Start has created a server.
uint16_t Service::Port() const { return server_ ? server_->Port() : 0; }

void Service::Stop() {
  if (server_) server_->Stop();
}

void StartServer(const configs::Config& cfg) {
  std::string addr = fmt::format(":{}", cfg.Server.Port);
  auto router = BuildRouter(cfg, true);
  web::Server server(*router);
  Status st = server.Listen(addr);
  // Serve blocks; whatever makes it return, even an ok status, leads to the line below and exit
  // status 1.
  if (st.ok()) st = server.Serve();
  std::cout << "listen tcp " << addr << ": " << st.message() << std::endl;
  std::exit(1);
}

}  // namespace brellmox
