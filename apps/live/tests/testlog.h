// Test helper: collects the lines of the process-wide logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "utils/log.h"

namespace live {
namespace {

// Collects the lines of the process-wide logger.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard l(linesMu_);
    return lines_;
  }
  // Counts lines equal to the whole text, not lines that contain it. It must not take linesMu_
  // itself, since Lines() does and the mutex is not recursive.
  int Count(const std::string& line) {
    int n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  void Clear() {
    std::lock_guard l(linesMu_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The base class calls this under its own mutex, which the readers do not take; linesMu_
    // guards lines_ against them.
    std::lock_guard l(linesMu_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<CaptureSink> Capture() {
  // Added to the logger once; later calls return the same sink, with the lines of earlier tests.
  static auto sink = [] {
    auto s = std::make_shared<CaptureSink>();
    utils::Logger()->sinks().push_back(s);
    return s;
  }();
  return sink;
}

}  // namespace
}  // namespace live
