// The main server's middleware chain with one envelope-like JSON route and the static folder
// "public" of the working folder. Prints "port <n>" once listening.
//   bench_http_server [listen address, default 127.0.0.1:0]
#include <cstdio>
#include <string>

#include "web/middleware.h"
#include "web/server.h"

// The same bytes nginx answers in run.sh.
static const char kEnvelope[] =
    "{\n    \"code\": 10200,\n    \"msg\": \"success\",\n    \"data\": {\n        \"rooms\": [\n"
    "            \"lobby\",\n            \"stage\"\n        ],\n        \"count\": 2\n    }\n}";

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  web::Router r;
  r.Use(web::RequestLog());
  r.Use(web::Recovery());
  r.Use(web::Static("public"));
  r.Use(web::Gzip());
  r.Use(web::Renderer());
  r.Use(web::Recovery());
  r.Use(web::HeaderMiddleware());
  r.Group("/api").GET("/envelope", [](web::Context& c) { c.JSON(200, kEnvelope); });
  web::Server s(r);
  auto st = s.Listen(addr);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "port %u\n", s.Port());
  std::fflush(stderr);
  st = s.Serve();
  return st.ok() ? 0 : 1;
}
