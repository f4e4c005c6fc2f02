/*
 * Registers routes as split patterns and answers a request by running one chain: the router's own
 * middlewares, then the route's, then the handler. Groups hold a prefix and a middleware list and
 * register through Router::Add, which stores both already joined. Dispatch calls Match to pick a
 * route and fill the context's named segments, then hands the chain to RunChain. Nothing here
 * locks, so registration has to be over before requests are dispatched from other threads.
 */
#include "web/router.h"

#include <algorithm>

namespace web {

namespace {

// Exactly one slash ends up at the seam: "/api/" and "v1" give "/api/v1". An empty b leaves a as
// it is, while "/api" and "/" give "/api/", which is a different route from "/api".
std::string JoinPath(const std::string& a, const std::string& b) {
  if (b.empty()) return a.empty() ? "/" : a;
  std::string out = a;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out.push_back('/');
  out += b;
  return out.empty() ? "/" : out;
}

// "/a/:b/c" -> {"a", ":b", "c"}; "/" -> {}; "/a/" -> {"a", ""}.
std::vector<std::string_view> Split(std::string_view p) {
  // The pieces are views into p, so the string behind it must outlive the result; Add copies them
  // for that reason.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  for (;;) {
    size_t s = p.find('/');
    out.push_back(p.substr(0, s));
    if (s == std::string_view::npos) break;
    p.remove_prefix(s + 1);
  }
  return out;
}

void NotFound(Context& c) { c.String(404, "404 page not found"); }
void MethodNotAllowed(Context& c) { c.String(405, "405 method not allowed"); }

}  // namespace

RouteGroup RouteGroup::Group(const std::string& prefix) const {
  // The child gets a copy of the list, so a later Use on either group does not reach the other.
  return RouteGroup(router_, JoinPath(prefix_, prefix), std::make_shared<std::vector<Middleware>>(*mws_));
}

void RouteGroup::Use(Middleware mw) { mws_->push_back(std::move(mw)); }

void RouteGroup::Handle(const std::string& method, const std::string& pattern, Handler h,
                        std::vector<Middleware> routeMiddlewares) const {
  // The chain is fixed at registration: a later Use on the group leaves this route unchanged.
  std::vector<Middleware> chain = *mws_;
  for (auto& m : routeMiddlewares) chain.push_back(std::move(m));
  router_->Add(method, JoinPath(prefix_, pattern), std::move(h), std::move(chain));
}

Router::Router() = default;

void Router::Use(Middleware mw) { global_.push_back(std::move(mw)); }

RouteGroup Router::Group(const std::string& prefix) {
  return RouteGroup(this, JoinPath("", prefix), std::make_shared<std::vector<Middleware>>());
}

void Router::Handle(const std::string& method, const std::string& pattern, Handler h,
                    std::vector<Middleware> routeMiddlewares) {
  Add(method, JoinPath("", pattern), std::move(h), std::move(routeMiddlewares));
}

void Router::Add(const std::string& method, const std::string& pattern, Handler h,
                 std::vector<Middleware> chain) {
  auto r = std::make_unique<Route>();
  r->method = method;
  r->pattern = pattern;
  for (auto s : Split(pattern)) r->segments.emplace_back(s);
  r->handler = std::move(h);
  r->chain = std::move(chain);
  routes_.push_back(std::move(r));
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back({r->method, r->pattern});
  return out;
}

const Router::Route* Router::Match(const std::string& method, const std::string& path,
                                   Context* ctx, bool* otherMethod) const {
  auto segs = Split(path);
  const Route* best = nullptr;
  std::vector<int> bestRank;
  std::vector<int> rank;
  for (const auto& rp : routes_) {
    const Route& r = *rp;
    rank.clear();
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const std::string& ps = r.segments[i];
      if (!ps.empty() && ps[0] == '*') {
        rank.push_back(2);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      if (!ps.empty() && ps[0] == ':') {
        // A named segment needs text: "/a/:b" does not match "/a/".
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        rank.push_back(1);
      } else if (ps == segs[i]) {
        rank.push_back(0);
      } else {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    bool catchAll = !r.segments.empty() && !r.segments.back().empty() && r.segments.back()[0] == '*';
    if (!catchAll && i != segs.size()) continue;
    if (r.method != method) {
      // Reached after the whole path has matched, so it tells Dispatch that 405 is possible.
      if (otherMethod) *otherMethod = true;
      continue;
    }
    if (!best || rank < bestRank) {
      best = &r;
      bestRank = rank;
    }
  }
  if (best && ctx) {
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const std::string& ps = best->segments[i];
      if (ps.empty()) continue;
      if (ps[0] == ':') {
        ctx->SetParam(ps.substr(1), std::string(segs[i]));
      } else if (ps[0] == '*') {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          rest.push_back('/');
          rest.append(segs[j]);
        }
        ctx->SetParam(ps.substr(1), rest.empty() ? "/" : rest);
      }
    }
    ctx->SetRoutePattern(best->pattern);
  }
  return best;
}

namespace {
struct Runner {
  Context& ctx;
  const std::vector<const Middleware*>& mws;
  const Handler& last;
  void Run(size_t i) {
    if (i == mws.size()) {
      last(ctx);
      return;
    }
    // This flag lives in the frame of Run, so next has to be called before the middleware returns.
    // If it is not called, the rest of the chain is skipped.
    bool called = false;
    (*mws[i])(ctx, [this, i, &called] {
      if (called) return;  // a middleware that calls next twice runs the rest once
      called = true;
      Run(i + 1);
    });
  }
};
}  // namespace

void RunChain(Context& ctx, const std::vector<const Middleware*>& mws, const Handler& last) {
  Runner r{ctx, mws, last};
  r.Run(0);
}

void Router::Dispatch(Context& ctx) const {
  bool other = false;
  const Route* r = Match(ctx.Method(), ctx.Path(), &ctx, &other);
  // Holds pointers into global_ and the route's chain, which must not change while the request
  // runs.
  std::vector<const Middleware*> mws;
  mws.reserve(global_.size() + (r ? r->chain.size() : 0));
  for (const auto& m : global_) mws.push_back(&m);
  static const Handler kNotFound = NotFound;
  static const Handler kNotAllowed = MethodNotAllowed;
  if (r) {
    for (const auto& m : r->chain) mws.push_back(&m);
    RunChain(ctx, mws, r->handler);
  } else if (other && methodNotAllowed_) {
    RunChain(ctx, mws, kNotAllowed);
  } else {
    RunChain(ctx, mws, noRoute_ ? noRoute_ : kNotFound);
  }
}

}  // namespace web
