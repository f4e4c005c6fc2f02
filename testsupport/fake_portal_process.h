// The standalone fake portal (tools/fake-portal) as a child process, driven over pipes: for
// end-to-end runs of the real server and for the device-fleet bench.
//
//   testsupport::FakePortalProcess fakes(bin, "127.88.0.1", 0, "777", 20);
//   for (auto& l : fakes.Portals()) ...;   // address, port and key pin of each portal
//   fakes.Cmd("rekey 3");                  // one reply line per command
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

class FakePortalProcess {
 public:
  struct Portal {
    std::string ip;
    uint16_t port = 0;
    std::string pin;
  };

  // Starts `count` portals from `ip` on (the last number counting up) on `port` (0: free ports).
  FakePortalProcess(const std::string& binary, const std::string& ip, uint16_t port, const std::string& pin,
                    int count = 1);
  ~FakePortalProcess();  // "quit", then waits for the process
  FakePortalProcess(const FakePortalProcess&) = delete;
  FakePortalProcess& operator=(const FakePortalProcess&) = delete;

  // The portals that came up (empty when the program did not start).
  const std::vector<Portal>& Portals() const { return portals_; }
  // Sends one command line and gives the reply line ("" when the program is gone).
  std::string Cmd(const std::string& line);

 private:
  std::string Line();

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::vector<Portal> portals_;
};

}  // namespace testsupport
