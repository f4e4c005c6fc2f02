// The threads that serve every upgraded WebSocket connection, and the workers that live with
// those connections (live-sync devices and rooms). Nothing that runs here may block: it
// waits by suspending (utils::AsyncSelect, timers, socket operations).
//
// The pool is a set of shards, each an event loop on one thread. Work that talks a lot with
// each other (the devices of one room and the room's workers) goes to one shard through a
// common key, so handing a frame from one to the other never wakes another thread; unrelated
// work is spread over the shards.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>

namespace web {

// The next shard, in turn. Started on first use and kept until the process ends.
boost::asio::io_context& SocketPool();
// The shard of a key: the same key always gives the same shard.
boost::asio::io_context& SocketPoolFor(std::string_view key);

// Shard (thread) count of the pool; takes effect only before its first use (load tools and
// tests). 0 restores the default.
void SetSocketPoolThreads(unsigned n);
unsigned SocketPoolThreads();

}  // namespace web
