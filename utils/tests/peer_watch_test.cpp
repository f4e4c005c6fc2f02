/*
 * Drives a PeerWatch with runs of good and failed answers, from one thread and from several, and
 * compares the captured log lines. A line is due when the peer's state changes, not for each call.
 */
#include "utils/peer_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testsupport/log_capture.h"

namespace {

TEST(PeerWatch, LogsAnOutageOnceWhenItBeginsAndOnceWhenItEnds) {
  testsupport::LogCapture log("%v");
  utils::PeerWatch w("cloud meta server");
  w.Answered();  // up from the start: nothing to say
  EXPECT_FALSE(w.Down());
  // Five failures in a row make one outage and so one line; the three answers after them likewise
  // log one recovery.
  for (int i = 0; i < 5; ++i) w.Unanswered(utils::Status::Error("Couldn't connect to server"));
  EXPECT_TRUE(w.Down());
  for (int i = 0; i < 3; ++i) w.Answered();
  EXPECT_FALSE(w.Down());
  w.Unanswered(utils::Status::Error("Timeout was reached"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "cloud meta server unreachable: Couldn't connect to server",
                             "cloud meta server reachable again",
                             "cloud meta server unreachable: Timeout was reached",
                         }));
}

TEST(PeerWatch, ManyCallersFailingAtOnceLogTheOutageOnce) {
  testsupport::LogCapture log("%v");
  utils::PeerWatch w("cloud block server");
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) w.Unanswered(utils::Status::Error("refused"));
    });
  }
  for (auto& t : ts) t.join();
  // The 8 threads report 1600 failures between them, yet exactly one may log the change.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"cloud block server unreachable: refused"});
}

}  // namespace
