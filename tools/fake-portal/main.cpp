// fake-portal: a fake device portal on its own (see testsupport/fake_portal.h).
//
//   fake-portal --ip 127.0.0.9 --port 40001 [--pin 777] [--user U --password P] [--machine NAME]
//               [--count N]
//
// With --count N it runs N portals, the n-th on the address --ip plus n in its last number
// (each on --port, or a free port when it is 0). It prints
// "listening <ip> <port> <pin>" per portal, then answers one line per command read from
// standard input (commands name a portal by its index, 0 when left out):
//   rekey [i]                 new key on the same address and port; "pin <pin>"
//   pin [i]                   "pin <pin>"
//   count [i] [METHOD PATH]   requests logged (of that method and path); "count <n>"
//   clear [i]                 forgets the request log; "ok"
//   add-package NAME [i]      installs MyApp_1.0.0.0_x86.appxbundle's package record; "ok"
//   packages [i]              the installed package full names, blank-separated
//   blackhole on|off [i]      "ok"
//   received [i]              per multipart part of every install: "<name> <size> <sha256>"
//   quit                      stops every portal and exits
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/fake_portal.h"

namespace {

size_t Index(std::istringstream& in) {
  size_t i = 0;
  if (!(in >> i)) i = 0;
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1", user = "admin", password = "secret", pin = "123456", machine = "FAKE-DEVICE";
  int port = 0, count = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--ip") ip = v;
    else if (k == "--port") port = std::stoi(v);
    else if (k == "--user") user = v;
    else if (k == "--password") password = v;
    else if (k == "--pin") pin = v;
    else if (k == "--machine") machine = v;
    else if (k == "--count") count = std::stoi(v);
  }
  std::vector<std::unique_ptr<testsupport::FakePortal>> portals;
  const size_t dot = ip.rfind('.');
  const std::string prefix = ip.substr(0, dot + 1);
  const int last = std::stoi(ip.substr(dot + 1));
  for (int n = 0; n < count; ++n) {
    auto p = std::make_unique<testsupport::FakePortal>(prefix + std::to_string(last + n));
    p->SetCredentials(user, password);
    p->SetPin(pin);
    p->SetMachineName(count == 1 ? machine : machine + "-" + std::to_string(n));
    if (auto st = p->Start(uint16_t(port)); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.message().c_str());
      return 1;
    }
    std::printf("listening %s %u %s\n", p->IP().c_str(), p->Port(), p->PublicKeyPin().c_str());
    portals.push_back(std::move(p));
  }
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "ok";
    auto at = [&](size_t i) -> testsupport::FakePortal& { return *portals.at(i < portals.size() ? i : 0); };
    if (cmd == "quit") {
      break;
    } else if (cmd == "rekey") {
      auto& p = at(Index(in));
      auto st = p.Rekey();
      reply = st.ok() ? "pin " + p.PublicKeyPin() : "error " + st.message();
    } else if (cmd == "pin") {
      reply = "pin " + at(Index(in)).PublicKeyPin();
    } else if (cmd == "count") {
      std::string first, method, path;
      in >> first;
      size_t i = 0;
      if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) {
        i = std::stoul(first);
        in >> method >> path;
      } else {
        method = first;
        in >> path;
      }
      auto& p = at(i);
      reply = "count " + std::to_string(method.empty() ? p.Requests().size() : p.Count(method, path));
    } else if (cmd == "clear") {
      at(Index(in)).ClearRequests();
    } else if (cmd == "add-package") {
      std::string name;
      in >> name;
      at(Index(in)).AddPackage(testsupport::FakePortal::PackageFor(name));
    } else if (cmd == "packages") {
      reply.clear();
      for (const auto& pkg : at(Index(in)).Packages()) reply += (reply.empty() ? "" : " ") + pkg.PackageFullName;
    } else if (cmd == "blackhole") {
      std::string on;
      in >> on;
      at(Index(in)).SetBlackHole(on == "on");
    } else if (cmd == "received") {
      reply.clear();
      for (const auto& r : at(Index(in)).Requests("/api/app/packagemanager/package")) {
        if (r.method != "POST") continue;
        for (size_t k = 0; k < r.partNames.size(); ++k)
          reply += (reply.empty() ? "" : " ") + r.partNames[k] + " " + std::to_string(r.partSizes[k]) + " " +
                   r.partSha256[k];
      }
    } else {
      reply = "error unknown command";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  for (auto& p : portals) p->Stop();
  return 0;
}
