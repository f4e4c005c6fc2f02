// Ready-made middlewares; each program composes its own chain from them. The main server's
// chain, outermost first:
//   router.Use(web::RequestLog());
//   router.Use(web::Recovery());
//   router.Use(web::Static("public"));
//   router.Use(web::Gzip());
//   router.Use(web::Renderer());
//   router.Use(web::Recovery());
//   router.Use(web::HeaderMiddleware());
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "web/context.h"

namespace web {

using LineSink = std::function<void(const std::string& line)>;  // one line, no trailing '\n'

// Writes a line and a line break to standard output in one write.
void StdoutLine(const std::string& line);

// Two lines per request on the sink (default: standard output): at start
//   "[HTTP] 2024/05/01 - 10:00:00 | --> GET /sync/rooms | 10.0.0.7"
// (the client address: "X-Real-IP", else "X-Forwarded-For", else the connection) and at the end
//   "[HTTP] 2024/05/01 - 10:00:01 | <-- 200 OK | 1.234ms | GET /sync/rooms".
// The query string is never logged: access tokens travel there.
Middleware RequestLog(LineSink sink = StdoutLine);

// Catches a handler that fails (throws) and answers a plain "500 Internal Server Error" in
// every mode; the failure and its stack go to the sink (default: the default spdlog logger at
// error level), never to the client. When the reply had already gone out, the connection is
// closed instead.
Middleware Recovery(LineSink sink = {});

// Files under `root` for GET and HEAD (a folder is answered with its "index.html"); a path
// that names no file there, or that would leave the folder, goes on to the routes.
Middleware Static(std::string root);

// gzip when the request's "Accept-Encoding" names it: "Content-Encoding: gzip",
// "Vary: Accept-Encoding", no "Content-Length". Not on WebSocket upgrades or bodyless replies,
// nor on pictures ("image/*") and stored files ("application/octet-stream").
Middleware Gzip(int level = -1);

// The template renderer step: no route renders a template, so it only passes on.
Middleware Renderer();

// "Content-Type: text/json; charset=utf-8" and "Access-Control-Allow-Origin: *" on the reply
// before the route runs (handlers that send other content set "Content-Type" again).
Middleware HeaderMiddleware();

// Limits the request body of the routes it guards (413 while streaming when exceeded).
Middleware BodyLimit(uint64_t maxBytes);

// Removes the headers that describe a body (type, length, encoding, disposition, range,
// validators) before a reply of another kind replaces the one prepared.
void DropBodyHeaders(Fields& h);

// The stack of the exception being handled on this thread (captured when it was thrown), as
// text, one frame per line; "" when unknown. Use it inside a catch block.
std::string CurrentExceptionStack();
// Text of the exception being handled: what() of a std::exception, else "unknown exception".
std::string CurrentExceptionText();

}  // namespace web
