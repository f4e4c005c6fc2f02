// The threads that run HTTP handlers. A handler may block for as long as it needs (a query, a
// transfer, ffmpeg, a 600 s wait): a task that finds no idle thread gets a new one, so a
// waiting handler never holds up another request. Threads idle for a while end, down to a
// floor that stays for the next burst.
#pragma once

#include <cstddef>
#include <functional>

namespace web {

// Runs the task on a handler thread (started on first use, kept until the process ends).
void RunHandler(std::function<void()> task);

// Handler threads alive now, and how many of them wait for work (tests, load tools).
size_t HandlerThreads();
size_t IdleHandlerThreads();

}  // namespace web
