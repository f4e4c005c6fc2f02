// Method + path routing with named segments (":app") and a trailing catch-all ("*rest"), route
// groups under a prefix, and the middleware chain that every request passes, routed or not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/context.h"

namespace web {

class Router;

// Routes under a common prefix. A group's own middlewares run after the router's, in the order
// they were added, for the routes registered on the group after the Use call.
class RouteGroup {
 public:
  RouteGroup Group(const std::string& prefix) const;
  void Use(Middleware mw);
  void Handle(const std::string& method, const std::string& pattern, Handler h,
              std::vector<Middleware> routeMiddlewares = {}) const;
  void GET(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("GET", p, std::move(h), std::move(mws)); }
  void POST(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("POST", p, std::move(h), std::move(mws)); }
  void PUT(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("PUT", p, std::move(h), std::move(mws)); }
  void DELETE(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("DELETE", p, std::move(h), std::move(mws)); }
  void HEAD(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("HEAD", p, std::move(h), std::move(mws)); }
  void PATCH(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("PATCH", p, std::move(h), std::move(mws)); }
  void OPTIONS(const std::string& p, Handler h, std::vector<Middleware> mws = {}) const { Handle("OPTIONS", p, std::move(h), std::move(mws)); }
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* r, std::string prefix, std::shared_ptr<std::vector<Middleware>> mws)
      : router_(r), prefix_(std::move(prefix)), mws_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::shared_ptr<std::vector<Middleware>> mws_;
};

struct RouteInfo {
  std::string method, pattern;
};

class Router {
 public:
  Router();
  // Appends to the chain that every request passes before its route (or the 404 reply).
  void Use(Middleware mw);
  RouteGroup Group(const std::string& prefix);
  void Handle(const std::string& method, const std::string& pattern, Handler h,
              std::vector<Middleware> routeMiddlewares = {});
  void GET(const std::string& p, Handler h, std::vector<Middleware> mws = {}) { Handle("GET", p, std::move(h), std::move(mws)); }
  void POST(const std::string& p, Handler h, std::vector<Middleware> mws = {}) { Handle("POST", p, std::move(h), std::move(mws)); }
  // Reply when no route matches (default: 404 "404 page not found", text/plain).
  void NoRoute(Handler h) { noRoute_ = std::move(h); }
  // When set, a path routed for another method only is answered 405 (default: 404).
  void SetMethodNotAllowed(bool on) { methodNotAllowed_ = on; }
  // Routes in registration order.
  std::vector<RouteInfo> Routes() const;

  // Matches the request, sets the named segments and runs the chain (server side).
  void Dispatch(Context& ctx) const;

 private:
  friend class RouteGroup;
  struct Route {
    std::string method, pattern;
    std::vector<std::string> segments;  // split pattern
    Handler handler;
    std::vector<Middleware> chain;      // group + route middlewares
  };
  void Add(const std::string& method, const std::string& pattern, Handler h,
           std::vector<Middleware> chain);
  const Route* Match(const std::string& method, const std::string& path, Context* ctx,
                     bool* otherMethod) const;

  std::vector<Middleware> global_;
  std::vector<std::unique_ptr<Route>> routes_;
  Handler noRoute_;
  bool methodNotAllowed_ = false;
};

// Runs mws[0..] then last; each middleware calls next() to go on.
void RunChain(Context& ctx, const std::vector<const Middleware*>& mws, const Handler& last);

}  // namespace web
