/*
 * Gathers the machine's IPv4 addresses, picks one to present, and checks IPv4 text. The raw list
 * comes from an installed lister or, when that is empty, from getifaddrs; GetAllLocalIp filters it
 * and PickLocalIP chooses from what is left. The installed lister is the only shared state, and
 * one mutex guards it.
 */
#include "utils/localip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace utils {

namespace {

Result<std::vector<std::string>> SystemAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Status::Errorf("getifaddrs: {}", std::strerror(errno));
  std::vector<std::string> out;
  for (auto* a = list; a; a = a->ifa_next) {
    // getifaddrs reports an interface without an address with a null ifa_addr.
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

std::mutex listerMu;
// Hold listerMu for as long as the returned reference is used.
AddressLister& Lister() {
  static AddressLister lister;
  return lister;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

AddressLister SetAddressLister(AddressLister lister) {
  std::lock_guard<std::mutex> l(listerMu);
  AddressLister old = std::move(Lister());
  Lister() = std::move(lister);
  return old;
}

std::vector<std::string> GetAllLocalIp() {
  // The lister is copied under the lock and called after it is released, so a slow lister blocks
  // nobody and one that calls SetAddressLister does not deadlock.
  AddressLister lister;
  {
    std::lock_guard<std::mutex> l(listerMu);
    lister = Lister();
  }
  auto all = lister ? lister() : SystemAddresses();
  std::vector<std::string> out;
  if (!all.ok()) return out;
  for (const std::string& a : *all) {
    in_addr v4;
    if (inet_pton(AF_INET, a.c_str(), &v4) != 1) continue;  // IPv6 or not an address
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;          // loopback
    out.push_back(a);
  }
  return out;
}

std::string PickLocalIP(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return "";
  if (addrs.size() == 1) return addrs[0];
  for (const std::string& a : addrs) {
    if (!StartsWith(a, "192") && !StartsWith(a, "172") && !StartsWith(a, "10")) return a;
  }
  return addrs[0];
}

std::string GetLocalIP() { return PickLocalIP(GetAllLocalIp()); }

bool ValidIP4(std::string_view ip) {
  while (!ip.empty() && ip.front() == ' ') ip.remove_prefix(1);
  while (!ip.empty() && ip.back() == ' ') ip.remove_suffix(1);
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    // Stopping after three digits keeps value at 999 or less; in "1234.0.0.1" the scan stops at
    // '4', which then fails the dot test.
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) {
      value = value * 10 + (ip[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && ip[start] == '0')) return false;
    ++parts;
    // Text left after the fourth number, such as a trailing dot or a fifth number, makes the
    // address invalid.
    if (parts == 4) return i == ip.size();
    if (i >= ip.size() || ip[i] != '.') return false;
    ++i;
  }
}

}  // namespace utils
