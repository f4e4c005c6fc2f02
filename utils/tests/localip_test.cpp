/*
 * Tests how the local address is chosen and how IPv4 text is validated. The fixture swaps the
 * source of addresses for a fixed list through a process-wide hook, so results don't depend on the
 * machine.
 */
#include "utils/localip.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class LocalIP : public ::testing::Test {
 protected:
  // The hook outlives a test, so it is cleared here; otherwise SystemListHasNoLoopback could see a
  // list left by another test.
  void TearDown() override { utils::SetAddressLister({}); }
  // The closure keeps its own copy, since it is called after this function returns.
  void Use(std::vector<std::string> addrs) {
    utils::SetAddressLister([addrs] { return utils::Result<std::vector<std::string>>(addrs); });
  }
};

TEST_F(LocalIP, SelectionOverGivenList) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> all;
    std::string pick;
  };
  // Loopback and IPv6 entries are dropped. The pick is the first address outside the private
  // prefixes, or else the first one left.
  const Case cases[] = {
      {{"192.168.1.5", "10.0.0.3"}, {"192.168.1.5", "10.0.0.3"}, "192.168.1.5"},
      {{"192.168.1.5", "58.20.1.1"}, {"192.168.1.5", "58.20.1.1"}, "58.20.1.1"},
      {{"127.0.0.1", "::1", "fe80::1", "172.17.0.2"}, {"172.17.0.2"}, "172.17.0.2"},
      {{"127.0.0.1", "::1"}, {}, ""},
      {{}, {}, ""},
      // The test is on the text: 100.64.0.1 begins with "10" too.
      {{"100.64.0.1", "172.16.0.9", "8.8.4.4"}, {"100.64.0.1", "172.16.0.9", "8.8.4.4"}, "8.8.4.4"},
      {{"10.1.1.1", "127.0.0.5", "100.64.0.1"}, {"10.1.1.1", "100.64.0.1"}, "10.1.1.1"},
      {{"1.2.3.4"}, {"1.2.3.4"}, "1.2.3.4"},
  };
  for (const Case& c : cases) {
    Use(c.listed);
    EXPECT_EQ(utils::GetAllLocalIp(), c.all);
    EXPECT_EQ(utils::GetLocalIP(), c.pick);
  }
}

TEST_F(LocalIP, ListFailureGivesEmpty) {
  utils::SetAddressLister(
      [] { return utils::Result<std::vector<std::string>>(utils::Status::Error("no list")); });
  EXPECT_TRUE(utils::GetAllLocalIp().empty());
  EXPECT_EQ(utils::GetLocalIP(), "");
}

TEST_F(LocalIP, SystemListHasNoLoopback) {
  for (const std::string& a : utils::GetAllLocalIp()) {
    EXPECT_TRUE(utils::ValidIP4(a)) << a;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

TEST(ValidIP4, Table) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Spaces around the address are accepted, but tabs, inner spaces and leading zeros are not.
  const Case cases[] = {
      {"10.0.0.1", true},     {" 10.0.0.1", true},    {"10.0.0.1  ", true},
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"10.0.0.256", false},
      {"10.0.0", false},      {"010.0.0.1", false},   {"10.0.0.01", false},
      {"10.0.0.1.", false},   {"10.0.0.1.5", false},  {"1234.0.0.1", false},
      {"\t10.0.0.1", false},  {"10.0..1", false},     {"", false},
      {"a.b.c.d", false},     {"10.0.0.-1", false},   {"10 .0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::ValidIP4(c.text), c.ok) << "'" << c.text << "'";
}

}  // namespace
