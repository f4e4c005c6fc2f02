// Captures what the process-wide logger writes while the capture lives, each line as
// "<pattern>" (spdlog's, "%l %v" by default: the level's name and the message).
//
//   testsupport::LogCapture logs;
//   ...;
//   EXPECT_NE(logs.Text().find("error connecting"), std::string::npos);
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "utils/log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(const std::string& pattern = "%l %v")
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern(pattern);
    utils::Logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& s = utils::Logger()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    utils::Logger()->flush();
    return out_.str();
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace testsupport
