/*
 * Runs the given program as a child with its standard input and output joined to two pipes, and
 * talks to it in lines of text. The constructor reads one announcement for each portal; after that
 * Cmd writes a line and reads one back, so a reply belongs to its command by order alone.
 */
#include "testsupport/fake_portal_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace testsupport {

FakePortalProcess::FakePortalProcess(const std::string& binary, const std::string& ip, uint16_t port,
                                     const std::string& pin, int count) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const std::string portText = std::to_string(port), countText = std::to_string(count);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(binary.c_str(), binary.c_str(), "--ip", ip.c_str(), "--port", portText.c_str(), "--pin", pin.c_str(),
            "--count", countText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = ::fdopen(in[1], "w");
  from_ = ::fdopen(out[0], "r");
  for (int n = 0; n < count; ++n) {
    std::istringstream l(Line());
    std::string word;
    Portal p;
    unsigned portNo = 0;
    if (!(l >> word >> p.ip >> portNo >> p.pin) || word != "listening") break;
    p.port = uint16_t(portNo);
    portals_.push_back(std::move(p));
  }
}

FakePortalProcess::~FakePortalProcess() {
  if (to_) {
    std::fputs("quit\n", to_);
    // Flushes the buffered "quit" and closes the pipe before waitpid blocks on the child.
    std::fclose(to_);
  }
  if (from_) std::fclose(from_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::string FakePortalProcess::Cmd(const std::string& line) {
  if (!to_) return "";
  std::fputs((line + "\n").c_str(), to_);
  std::fflush(to_);
  return Line();
}

std::string FakePortalProcess::Line() {
  if (!from_) return "";
  std::string s;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, from_)) {
    s += buf;
    if (!s.empty() && s.back() == '\n') break;
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace testsupport
