#include "management/paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace management {

namespace {
std::mutex g_mu;
std::string g_dir = kDefaultPackagesDir;
std::optional<InstallWait> g_wait;  // set by tests

// An unset variable gives a null pointer, which must not reach the std::string constructor.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string PackagesDir() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_dir;
}

void SetPackagesDir(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  std::lock_guard<std::mutex> l(g_mu);
  g_dir = std::move(dir);
}

// An error from the folder check is not reported by itself; creation is tried and its outcome
// decides.
utils::Status InitPackagesFolder() {
  const std::string dir = PackagesDir();
  auto [isDir, err] = utils::IsDir(dir);
  if (isDir) return utils::OkStatus();
  utils::Status st = utils::MkdirAll(dir, 0777);
  if (!st.ok()) {
    utils::LogError("{}", st.message());
    return st;
  }
  return utils::OkStatus();
}

utils::Result<std::string> NewWorkDir(const std::string& purpose) {
  // The UUID keeps two calls with the same purpose apart: "install" gives a folder named
  // ".install-" plus the UUID.
  std::string dir = PackagesDir() + "." + purpose + "-" + utils::GenUUID() + "/";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return utils::Status::Errorf("mkdir {}: {}", dir, ec.message());
  return dir;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

InstallWait GetInstallWait() {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_wait) return *g_wait;
  InstallWait w;
  w.stateRounds = std::max(0, config::CONFIGS.DeviceInstallStateWait);
  w.configRounds = std::max(0, config::CONFIGS.DeviceConfigIniWait);
  return w;
}

void ResetInstallWait() {
  std::lock_guard<std::mutex> l(g_mu);
  g_wait.reset();
}

void SetInstallWait(InstallWait w) {
  std::lock_guard<std::mutex> l(g_mu);
  g_wait = w;
}

std::string StartPairUser() { return Env(kStartPairUserEnv); }
std::string StartPairPassword() { return Env(kStartPairPasswordEnv); }

}  // namespace management
