#include "utils/pqueue.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Q = utils::PQueue<std::string>;

struct Op {
  char kind;  // 'u' push, 'o' pop
  std::string value = {};
  int64_t priority = 0;
};

// Pops given as "value:priority"; an empty pop as ":0".
std::vector<std::string> RunOps(const std::vector<Op>& ops) {
  Q q;
  std::vector<std::string> out;
  for (const Op& op : ops) {
    if (op.kind == 'u') {
      q.Push(op.value, op.priority);
    } else {
      auto [v, p] = q.Pop();
      out.push_back(v.value_or("") + ":" + std::to_string(p));
    }
  }
  return out;
}

TEST(PQueue, OrderTable) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"smallest first",
       {{'u', "c", 3}, {'u', "a", 1}, {'u', "b", 2}, {'o'}, {'o'}, {'o'}},
       {"a:1", "b:2", "c:3"}},
      {"equal priorities leave in the heap's order",
       {{'u', "a", 0}, {'u', "b", 0}, {'u', "c", 0}, {'o'}, {'o'}, {'o'}},
       {"a:0", "c:0", "b:0"}},
      {"empty pop, then still usable",
       {{'o'}, {'u', "x", 7}, {'o'}, {'o'}},
       {":0", "x:7", ":0"}},
      // Five equal entries: after a pop the last one moves to the root and stays there
      // (a sink stops on equal priorities), so order is a, e, d, c, b... traced by hand:
      // heap a b c d e -> pop a: e b c d -> pop e: d b c -> pop d: c b -> c, b.
      {"five equal",
       {{'u', "a", 1}, {'u', "b", 1}, {'u', "c", 1}, {'u', "d", 1}, {'u', "e", 1},
        {'o'}, {'o'}, {'o'}, {'o'}, {'o'}},
       {"a:1", "e:1", "d:1", "c:1", "b:1"}},
      // Equal priorities below a smaller root: sink prefers the left child on a tie.
      {"ties under a smaller root",
       {{'u', "r", 0}, {'u', "l", 5}, {'u', "m", 5}, {'u', "z", 9}, {'o'}, {'o'}, {'o'}, {'o'}},
       {"r:0", "l:5", "m:5", "z:9"}},
      {"negative and interleaved",
       {{'u', "p", 4}, {'u', "n", -2}, {'o'}, {'u', "q", 3}, {'u', "s", 4}, {'o'}, {'o'}, {'o'}},
       {"n:-2", "q:3", "s:4", "p:4"}},  // s moved to the root stays ahead of p
  };
  for (const Case& c : cases) EXPECT_EQ(RunOps(c.ops), c.want) << c.name;
}

TEST(PQueue, HeadLeavesEntries) {
  Q q;
  auto [none, zero] = q.Head();
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(zero, 0);
  q.Push("five", 5);
  q.Push("four", 4);
  auto [v, p] = q.Head();
  EXPECT_EQ(v, "four");
  EXPECT_EQ(p, 4);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_FALSE(q.Empty());
}

TEST(PQueue, ItemString) {
  utils::PQueueItem<std::string> it{"job", 3};
  EXPECT_EQ(it.String(), "<item value:job priority:3>");
}

TEST(PQueue, ConcurrentPushPop) {
  utils::PQueue<int> q;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q.Push(t * kEach + i, (i * 7919) % 1000);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(q.Size(), size_t(kThreads * kEach));
  std::atomic<int> popped{0};
  std::vector<std::thread> poppers;
  std::vector<std::vector<int64_t>> prios(kThreads);
  for (int t = 0; t < kThreads; ++t)
    poppers.emplace_back([&, t] {
      for (;;) {
        auto [v, p] = q.Pop();
        if (!v) break;
        prios[t].push_back(p);
        ++popped;
      }
    });
  for (auto& t : poppers) t.join();
  EXPECT_EQ(popped.load(), kThreads * kEach);
  for (auto& v : prios) EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each popper sees them rise
  EXPECT_TRUE(q.Empty());
}

}  // namespace
