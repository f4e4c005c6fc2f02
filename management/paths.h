// The working folder of device management: "../management/packages/" (relative to the
// server's working folder) holds app packages and app files in transit.
#pragma once

#include <chrono>
#include <string>

#include "utils/status.h"

namespace management {

inline constexpr const char* kDefaultPackagesDir = "../management/packages/";

// The packages folder, ending with "/".
std::string PackagesDir();
// Tests move it to a folder of their own; `dir` gets a trailing "/" when it lacks one.
void SetPackagesDir(std::string dir);

// Load-time set-up: makes the packages folder (with missing parents, mode 0777) unless it is
// a folder already. A failure is logged at Error level and returned: the process stops.
utils::Status InitPackagesFolder();

// A new folder of its own under the packages folder, for one install or one "config.ini"
// operation, so that concurrent operations on one package never share files. Ends with "/".
utils::Result<std::string> NewWorkDir(const std::string& purpose);
// Removes a folder and everything in it; failures are ignored (best effort clean-up).
void RemoveAll(const std::string& path);

// The once-a-second waits of an install (package-manager state, "config.ini"): the period
// and the most rounds each wait makes before it gives up. The bounds are settings of the
// configuration file (device_install_state_wait, device_config_ini_wait: seconds); tests
// set a shorter period and their own bounds.
struct InstallWait {
  std::chrono::milliseconds period{1000};
  int stateRounds = 600;
  int configRounds = 300;
};
InstallWait GetInstallWait();
void SetInstallWait(InstallWait w);
// Back to the bounds of the configuration.
void ResetInstallWait();

// The start-pair credentials: the variables ZORV_STARTPAIR_USERNAME and
// ZORV_STARTPAIR_PASSWORD of the installation (read at every call; empty when unset).
inline constexpr const char* kStartPairUserEnv = "ZORV_STARTPAIR_USERNAME";
inline constexpr const char* kStartPairPasswordEnv = "ZORV_STARTPAIR_PASSWORD";
std::string StartPairUser();
std::string StartPairPassword();

}  // namespace management
