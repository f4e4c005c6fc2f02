// Running the real brellmox program in tests: a free loopback port, start, wait, stop.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brellmox/ffmpeg/tests/testutil.h"
#include "testsupport/testutil.h"

namespace brellmoxtest {

using V = std::vector<std::string>;


inline std::string Binary() { return std::string(ZORV_BINARY_DIR) + "/brellmox/brellmox"; }

inline int FreePort() { return testsupport::FreeLoopbackPort(); }

struct Proc {
  pid_t pid = -1;
  std::string out, err;
  int Wait() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Clearing pid keeps the destructor from signalling a number the system may have given to
    // another process.
    pid = -1;
    // A program ended by a signal has no exit status and yields -1.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // False once the program has ended (it is then reaped).
  bool Alive() {
    // Once pid is -1, waitpid would poll any child of the test process, so the call stops here.
    if (pid <= 0) return false;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == 0) return true;
    pid = -1;
    return false;
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      Wait();
    }
  }
};

inline void Launch(Proc& p, const V& args, const std::string& dir) {
  // The names are fixed, so a second launch into the same folder truncates the earlier output.
  p.out = dir + "/stdout";
  p.err = dir + "/stderr";
  p.pid = ::fork();
  if (p.pid == 0) {
    freopen(p.out.c_str(), "w", stdout);
    freopen(p.err.c_str(), "w", stderr);
    std::vector<char*> a;
    std::string bin = Binary();
    a.push_back(bin.data());
    for (auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(bin.c_str(), a.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process, and Wait then returns 127.
    _exit(127);
  }
}

inline bool WaitFor(const std::string& file, const std::string& text, int ms = 10000) {
  // The default 10000 ms gives 500 reads 20 ms apart; an ms below 20 gives none and returns false.
  for (int i = 0; i < ms / 20; ++i) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The text ends inside [transserverconfig], so anything appended must open its own table first.
// Paths go in unescaped and must hold no double quote or backslash.
inline std::string Config(int port, const std::string& work, bool hls, const std::string& hlsLoc,
                   bool trans) {
  return "[server]\nport = " + std::to_string(port) + "\nwork_dir = \"" + work +
         "\"\n[ffmpegparas]\nreserved_threads = 0\nmax_ffmpeg_tasks = 1\n[hlsconfig]\nhls_on = " +
         (hls ? "true" : "false") + "\nhls_location = \"" + hlsLoc +
         "\"\n[transserverconfig]\ntrans_server_on = " + (trans ? "true" : "false") + "\n";
}

}  // namespace brellmoxtest
