// Small header-only helpers the test programs share (no link to the testsupport library
// needed): seeded test bytes, hex text, the output of a shell command, scratch folders,
// whole-file reads and writes, waiting for a condition, a deadlock watchdog and a program run
// as a child.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace testsupport {

// How much more memory a test may see used under a sanitizer, where every allocation carries
// its shadow and red zones.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kSanitizerMemoryFactor = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr long kSanitizerMemoryFactor = 8;
#else
inline constexpr long kSanitizerMemoryFactor = 1;
#endif
#else
inline constexpr long kSanitizerMemoryFactor = 1;
#endif

// Raises this process's soft limit of open descriptors to at least `need` where the hard limit
// allows it (an ordinary user's session often keeps the soft one at 1024); false when it
// cannot. Tests that hold thousands of connections call it first.
inline bool RaiseOpenFileLimit(rlim_t need) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= need) return true;
  if (rl.rlim_max < need) return false;
  rl.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Waits until `pred` holds (another thread got blocked, a value arrived...), looking every
// millisecond; false when it still does not hold after `limit`.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Aborts the test program when `progress` has not moved for `stall`: a deadlock would
// otherwise hold the run until its time-out, with nothing said. Watches until destroyed.
class Watchdog {
 public:
  Watchdog(const std::atomic<int64_t>& progress, std::chrono::milliseconds stall)
      : thread_([this, &progress, stall] {
          const auto step = std::chrono::milliseconds(100);
          const int64_t steps = std::max<int64_t>(1, stall / step);
          int64_t last = -1;
          for (int64_t i = 1; !stop_; ++i) {
            std::this_thread::sleep_for(step);
            if (i % steps != 0) continue;
            if (progress == last) {
              std::fprintf(stderr, "no progress for %lld ms: deadlock\n",
                           static_cast<long long>(stall.count()));
              std::abort();
            }
            last = progress;
          }
        }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A program (argv[0] its path) run as a child for the life of the object, then ended with
// SIGTERM and waited for.
class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ChildProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

 private:
  pid_t pid_ = -1;
};

// `n` bytes from std::mt19937 seeded with `seed`: the same bytes on every run.
inline std::string SeededBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// Lower-case hex of every byte (for the command lines of outside tools).
inline std::string HexOf(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The standard output of `/bin/sh -c cmd`; `status` (when given) gets pclose's status, -1
// when the command could not be started (the output is then empty).
inline std::string RunCapture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

namespace detail {
// Whether a plain bind of `port` on the wildcard address of `family` works (a family the
// machine lacks counts as free).
inline bool Bindable(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return true;
  bool ok;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace detail

// A TCP port nothing uses right now on any address, for a program under test that must be
// told its port (and may listen on every interface), or for a peer that refuses connections.
// Taken below the kernel's range for outgoing connections (32768 and up), where no
// connection's local port or TIME-WAIT entry stands in the way of a later bind.
inline int FreeLoopbackPort() {
  static std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int i = 0; i < 1000; ++i) {
    int port = pick(gen);
    if (detail::Bindable(AF_INET, port) && detail::Bindable(AF_INET6, port)) return port;
  }
  // Every pick taken: a port the kernel hands out, as a last resort.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Sends `request` as it stands to 127.0.0.1:port and gives every byte of the reply, read until
// the server closes the connection (a reply cut short stays short here).
inline std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return raw;
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return raw;
}

// A port that is free on every address, for a program under test that listens on all of them
// (the transcoding service): chosen outside the range the system hands out as source ports,
// where loopback load from other programs can hold every port on some 127.0.0.x.
inline int FreeWildcardPort() {
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int i = 0; i < 200; ++i) {
    const int port = 20000 + static_cast<int>(rng() % 12000);
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return FreeLoopbackPort();
    int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return FreeLoopbackPort();
}

// A fresh folder under the system's temporary folder (mkdtemp, so parallel test cases never
// share one), removed with all it holds when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "zorv_test_") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file at `path` with `content`.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The whole file at `path` (empty when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in folder `dir`, sorted (empty when it cannot be read).
inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
