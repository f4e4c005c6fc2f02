// The machine's own IPv4 addresses (share links, app configuration on devices) and a
// check of IPv4 text (device addresses).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace utils {

// Lists every interface address of the machine as text, in the order the system gives
// them (IPv6 and loopback included: callers filter). Replaceable for tests.
using AddressLister = std::function<Result<std::vector<std::string>>()>;

// Installs `lister` (an empty function restores the system's list). Returns the previous.
AddressLister SetAddressLister(AddressLister lister);

// The IPv4, non-loopback addresses, in order; empty when none or the list fails.
std::vector<std::string> GetAllLocalIp();

// One address of GetAllLocalIp: the only one, else the first that does not begin with
// "192", "172" or "10" (a test on the text), else the first; "" when there are none.
std::string GetLocalIP();

// The choice of GetLocalIP over a given list of IPv4 addresses.
std::string PickLocalIP(const std::vector<std::string>& addrs);

// Four decimal numbers 0-255 without leading zeros, separated by dots, after trimming
// spaces from both ends.
bool ValidIP4(std::string_view ipAddress);

}  // namespace utils
