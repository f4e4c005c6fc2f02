/*
 * Exercises the blocking channel from plain threads: buffered and rendezvous (capacity 0)
 * transfers, timeouts, closing, and the select functions built from OnRecv and OnSend cases. Where
 * one side must already be blocked, a test sleeps briefly or polls with Eventually, then releases
 * it from the main thread. Select handlers record their outcome in captured locals, while the
 * returned index names the case that ran, or is -1 when none did. The stress tests send known sets
 * of numbers, so a lost value and a doubled one both show.
 */
#include "utils/chan.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testutil.h"

using namespace std::chrono_literals;
using utils::Chan;
using utils::OnRecv;
using utils::OnSend;
using utils::Unit;

namespace {

using testsupport::Eventually;

TEST(Chan, BufferedKeepsOrderAndBound) {
  for (size_t cap : {1u, 3u, 10u}) {
    Chan<int> ch(cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_TRUE(ch.TrySend(int(i))) << cap;
    EXPECT_FALSE(ch.TrySend(99)) << "full channel of " << cap << " accepted an offer";
    EXPECT_EQ(ch.Size(), cap);
    // Nobody reads here, so this waits out its 20 ms. Both refused 99s must leave nothing behind,
    // or the drain below would meet one after the last expected value.
    EXPECT_FALSE(ch.SendFor(99, 20ms));
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(ch.TryRecv(), std::optional<int>(int(i)));
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
  }
}

TEST(Chan, BlockedSendResumesWhenReaderMakesRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(2));
    done = true;
  });
  // Gives the thread time to block in Send(2). If it starts late the next check still passes, so a
  // slow machine cannot fail the test here.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load());
  // Taking 1 makes the room that Send(2) waits for; without it the join below would never return.
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, CloseFailsSendersAndDrainsReaders) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  ch.Close();
  ch.Close();  // twice is harmless
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Recv(), "a");  // queued values survive the close
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  // The hour makes a mistaken wait unmissable: the test would hang instead of being slightly slow.
  EXPECT_EQ(ch.RecvFor(1h), std::nullopt);  // does not wait once closed
}

TEST(Chan, CloseWakesBlockedSidesTable) {
  struct Case {
    const char* name;
    size_t cap;
    bool fill;  // fill the buffer first so the sender blocks
  };
  for (const Case& c : {Case{"rendezvous", 0, false}, Case{"buffered", 2, true}}) {
    Chan<int> ch(c.cap);
    // At capacity 0 a sender blocks by itself; at capacity 2 two zeros must fill the buffer first,
    // or Send(7) would succeed at once.
    if (c.fill) {
      for (size_t i = 0; i < c.cap; ++i) ASSERT_TRUE(ch.TrySend(0));
    }
    std::thread sender([&] { EXPECT_FALSE(ch.Send(7)) << c.name; });
    // The reader gets a channel of its own, since on ch it would take the sender's value and
    // neither side would stay blocked.
    Chan<int> empty(c.cap);
    std::thread reader([&] { EXPECT_EQ(empty.Recv(), std::nullopt) << c.name; });
    std::this_thread::sleep_for(20ms);
    ch.Close();
    empty.Close();
    sender.join();
    reader.join();
    // The failed send's value is not delivered afterwards.
    for (size_t i = 0; i < (c.fill ? c.cap : 0); ++i) EXPECT_EQ(ch.Recv(), 0) << c.name;
    // In the buffered case the two zeros come out first and then nothing; a 7 here would mean that
    // a Send that returned false had still queued its value.
    EXPECT_EQ(ch.Recv(), std::nullopt) << c.name;
  }
}

TEST(Chan, RendezvousSendWaitsForReader) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no reader waits, the offer must fail";
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(5));
    sent = true;
  });
  // Size counts a parked sender even at capacity 0, so reaching 1 shows that the thread is waiting
  // inside Send.
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load()) << "rendezvous Send returned before any reader took the value";
  EXPECT_EQ(ch.TryRecv(), 5);  // a parked sender is ready for TryRecv
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, RendezvousTrySendReachesWaitingReader) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread reader([&] { got = ch.Recv(); });
  // At capacity 0 an offer succeeds only while a reader waits, so it is repeated until the thread
  // has reached Recv. A refused offer leaves nothing queued, so 42 arrives once.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(42); }));
  reader.join();
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(ch.TrySend(43));
}

TEST(Chan, RendezvousSendForTimesOutAndWithdraws) {
  Chan<int> ch(0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.SendFor(1, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "a timed-out value was still delivered";
}

TEST(Chan, RecvForWaitsAtMostTimeout) {
  Chan<int> ch(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(30ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 30ms);
  // The upper bound is loose on purpose: a loaded machine may wake the thread late.
  EXPECT_LT(waited, 2s);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch.Send(3);
  });
  EXPECT_EQ(ch.RecvFor(5s), 3);
  t.join();
}

// A unique_ptr cannot be copied, so this compiles only if the value is moved all the way through
// Send, the queue and Recv.
TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(9)));
  auto v = ch.Recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 9);
}

// Every value sent by many producers reaches exactly one of many consumers.
TEST(Chan, ManyProducersManyConsumersTable) {
  // Producer p sends p * 2000 to p * 2000 + 1999, so together the four send each number from 0 to
  // 7999 once.
  for (size_t cap : {0u, 1u, 10u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPer = 2000, kConsumers = 4;
    std::vector<std::thread> ts;
    std::mutex mu;
    std::multiset<int> got;
    for (int c = 0; c < kConsumers; ++c)
      ts.emplace_back([&, c] {
        // Collected privately and merged under the lock at the end, so the readers do not queue
        // for the mutex after each value.
        std::vector<int> mine;
        if (c % 2 == 0) {
          while (auto v = ch.Recv()) mine.push_back(*v);
        } else {  // half of the readers use timed waits
          // RecvFor returns nullopt on a timeout as well as after a close, so it cannot end this
          // loop. The reader stops only once the channel is closed and nothing is left in it.
          while (!ch.IsClosed() || ch.Size() > 0)
            if (auto v = ch.RecvFor(1ms)) mine.push_back(*v);
        }
        std::lock_guard<std::mutex> l(mu);
        got.insert(mine.begin(), mine.end());
      });
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
      ps.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) {
          int v = p * kPer + i;
          // Every third value goes through TrySend, retried until accepted; at capacity 0 that
          // needs a reader waiting at that moment.
          if (i % 3 == 0) {
            while (!ch.TrySend(v)) std::this_thread::yield();
          } else {
            ASSERT_TRUE(ch.Send(v));
          }
        }
      });
    // The producers must finish before Close: a Send on a closed channel fails, and the TrySend
    // loop would spin forever.
    for (auto& t : ps) t.join();
    // A rendezvous offer is handed over before Close, buffered values survive Close.
    ASSERT_TRUE(Eventually([&] { return ch.Size() == 0 || cap > 0; }));
    ch.Close();
    for (auto& t : ts) t.join();
    ASSERT_EQ(got.size(), size_t(kProducers * kPer)) << "cap " << cap;
    int expect = 0;
    // A multiset iterates in ascending order, so comparing with 0, 1, 2 and so on stops at the
    // first missing or repeated number.
    for (int v : got) ASSERT_EQ(v, expect++) << "cap " << cap;
  }
}

TEST(Select, PicksReadyCaseAndReportsClose) {
  Chan<std::string> frames(10);
  Chan<Unit> done(0);
  Chan<int> errors(1);
  std::string what;
  auto sel = [&] {
    return utils::SelectFor(
        200ms,
        OnRecv(frames, [&](std::optional<std::string> f) { what = f ? "frame " + *f : "frames closed"; }),
        OnRecv(done, [&](std::optional<Unit> d) { what = d ? "done" : "done closed"; }),
        OnRecv(errors, [&](std::optional<int> e) { what = e ? "error " + std::to_string(*e) : "errors closed"; }));
  };
  frames.Send("x");
  EXPECT_EQ(sel(), 0);
  EXPECT_EQ(what, "frame x");
  errors.Send(5);
  EXPECT_EQ(sel(), 2);
  EXPECT_EQ(what, "error 5");
  // Cleared so that the check after the timeout shows that no handler ran.
  what.clear();
  EXPECT_EQ(sel(), -1) << "nothing ready, must time out";
  EXPECT_EQ(what, "");
  // Closing makes the receive case ready with nullopt, although nothing was ever sent on this
  // channel.
  done.Close();
  EXPECT_EQ(sel(), 1);
  EXPECT_EQ(what, "done closed");
}

TEST(Select, WakesOnLaterSendFromAnotherThread) {
  struct Case {
    const char* name;
    size_t cap;
    bool trySend;
  };
  for (const Case& c : {Case{"rendezvous Send", 0, false}, Case{"rendezvous TrySend", 0, true},
                        Case{"buffered Send", 3, false}}) {
    Chan<int> a(c.cap), b(c.cap);
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      if (c.trySend) {
        // The offer is accepted only once Select waits on b as a reader, hence the retries.
        EXPECT_TRUE(Eventually([&] { return b.TrySend(8); })) << c.name;
      } else {
        EXPECT_TRUE(b.Send(8)) << c.name;
      }
    });
    int got = 0;
    // Wrong outcomes get values of their own: -1 if the case on a ran, -2 if b looked closed.
    int idx = utils::Select(OnRecv(a, [&](std::optional<int>) { got = -1; }),
                            OnRecv(b, [&](std::optional<int> v) { got = v.value_or(-2); }));
    t.join();
    EXPECT_EQ(idx, 1) << c.name;
    EXPECT_EQ(got, 8) << c.name;
  }
}

TEST(Select, SendCases) {
  Chan<int> full(1), room(1);
  full.Send(0);
  bool sent = false;
  // TrySelect does not wait: full has no room, so the second case runs and the index is 1.
  EXPECT_EQ(utils::TrySelect(OnSend(full, 1, [&](bool) { ADD_FAILURE(); }),
                             OnSend(room, 2, [&](bool ok) { sent = ok; })),
            1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(room.Recv(), 2);
  EXPECT_EQ(utils::TrySelect(OnSend(full, 1, [&](bool) { ADD_FAILURE(); })), -1);
  EXPECT_EQ(full.Size(), 1u) << "a send case that was not chosen queued its value";

  // A blocked send case goes through once a reader makes room; a closed channel fails it.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    full.Recv();
  });
  // Blocks until the thread removes the 0, then queues 5 in its place.
  EXPECT_EQ(utils::Select(OnSend(full, 5, [&](bool ok) { sent = ok; })), 0);
  t.join();
  EXPECT_TRUE(sent);
  full.Close();
  // A send case on a closed channel counts as ready, so the index is 0 just as for a successful
  // send; only the handler's argument tells them apart.
  EXPECT_EQ(utils::Select(OnSend(full, 6, [&](bool ok) { sent = ok; })), 0);
  EXPECT_FALSE(sent);

  // Rendezvous: a send case meets a blocked reader.
  Chan<int> rv(0);
  std::thread r([&] { EXPECT_EQ(rv.Recv(), 11); });
  EXPECT_EQ(utils::SelectFor(5s, OnSend(rv, 11, [&](bool ok) { sent = ok; })), 0);
  r.join();
  EXPECT_TRUE(sent);
}

TEST(Select, ReadyCasesTakeTurns) {
  Chan<int> a(100), b(100);
  for (int i = 0; i < 100; ++i) {
    a.Send(i);
    b.Send(i);
  }
  int fromA = 0, fromB = 0;
  // Each channel holds 100 values and at most 99 are taken before any pick, so both cases are
  // ready in each round. Choosing the first ready case would give 100 to 0, which the limits of 20
  // rule out.
  for (int i = 0; i < 100; ++i)
    utils::Select(OnRecv(a, [&](std::optional<int>) { ++fromA; }),
                  OnRecv(b, [&](std::optional<int>) { ++fromB; }));
  EXPECT_GT(fromA, 20);
  EXPECT_GT(fromB, 20);
}

// Readers selecting over two channels and a stop signal; every value arrives once.
TEST(Select, ConcurrentSelectorsDeliverExactlyOnce) {
  for (size_t cap : {0u, 10u}) {
    // These two are passed to OnRecv as shared_ptr and stop as a plain reference, so both forms
    // are covered.
    auto a = std::make_shared<Chan<int>>(cap);
    auto b = std::make_shared<Chan<int>>(cap);
    Chan<Unit> stop(0);
    constexpr int kPer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
      readers.emplace_back([&] {
        bool run = true;
        while (run) {
          utils::Select(OnRecv(a, [&](std::optional<int> v) { if (v) { sum += *v; ++count; } }),
                        OnRecv(b, [&](std::optional<int> v) { if (v) { sum += *v; ++count; } }),
                        OnRecv(stop, [&](std::optional<Unit>) { run = false; }));
        }
      });
    std::thread pa([&] { for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(a->Send(i)); });
    std::thread pb([&] { for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(b->Send(i)); });
    pa.join();
    pb.join();
    // All 4000 values must be counted before stop closes. With capacity 10 some may still be
    // buffered when the producers end, and a reader that picks the stop case leaves them there.
    ASSERT_TRUE(Eventually([&] { return count.load() == 2 * kPer; })) << "cap " << cap;
    stop.Close();
    for (auto& t : readers) t.join();
    EXPECT_EQ(count.load(), 2 * kPer);
    // Each producer sends 1 to 2000, which adds up to 2001000, so the two make 4002000.
    EXPECT_EQ(sum.load(), 2L * kPer * (kPer + 1) / 2);
  }
}

}  // namespace
