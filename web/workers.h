// The event loop of HTTP connections and the threads that run it. A connection's reads and
// writes and its request's handler run on these threads, the handler where its request came
// in: no hand-over between threads for a request. A handler may block for as long as it needs
// (a query, a transfer, ffmpeg, a 600 s wait): while it does, its thread counts as serving,
// and a part of the loop whose every thread has been serving for a few milliseconds gets
// another one, so a waiting handler holds up no other connection beyond that. Threads idle for
// a while end, down to one per part.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace web {

// A shard of the loop for a new connection, in turn (started on first use, kept until the
// process ends).
boost::asio::io_context& HttpLoop();

// Held by a thread of the loop while it serves a request (the handler runs inside its life).
class ServingScope {
 public:
  ServingScope();
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  void* shard_;
};

// Threads of the loop alive now, and how many of them are serving (tests, load tools).
size_t HttpThreads();
size_t ServingHttpThreads();

}  // namespace web
