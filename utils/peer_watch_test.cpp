/*
 * Checks that an outage is logged on a change of state and not per call, from one thread and from
 * several. Each test hooks a string-backed sink into the process-wide logger, drives a PeerWatch
 * and compares the exact lines. The sink list is shared and changed without a lock, so the capture
 * must start before other threads log and end after they finish.
 */
#include "utils/peer_watch.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.h"

namespace {

// Collects what the process-wide logger writes while it lives.
class Captured {
 public:
  Captured() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Message text alone, without time or level, so whole lines can be compared.
    sink_->set_pattern("%v");
    utils::Logger()->sinks().push_back(sink_);
  }
  ~Captured() {
    auto& sinks = utils::Logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  // Declared before sink_, which keeps a reference to it and must be built after it.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(PeerWatch, LogsAnOutageOnceWhenItBeginsAndOnceWhenItEnds) {
  Captured log;
  utils::PeerWatch w("cloud meta server");
  w.Answered();  // up from the start: nothing to say
  EXPECT_FALSE(w.Down());
  for (int i = 0; i < 5; ++i) w.Unanswered(utils::Status::Error("Couldn't connect to server"));
  EXPECT_TRUE(w.Down());
  for (int i = 0; i < 3; ++i) w.Answered();
  EXPECT_FALSE(w.Down());
  // A second outage is logged afresh with its own reason: ten calls in all give three lines.
  w.Unanswered(utils::Status::Error("Timeout was reached"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "cloud meta server unreachable: Couldn't connect to server",
                             "cloud meta server reachable again",
                             "cloud meta server unreachable: Timeout was reached",
                         }));
}

TEST(PeerWatch, ManyCallersFailingAtOnceLogTheOutageOnce) {
  Captured log;
  utils::PeerWatch w("cloud block server");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) w.Unanswered(utils::Status::Error("refused"));
    });
  }
  // Lines() reads the stream without the sink's lock, so the writers must be done; their 1600
  // calls leave one line.
  for (auto& t : ts) t.join();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"cloud block server unreachable: refused"});
}

}  // namespace
