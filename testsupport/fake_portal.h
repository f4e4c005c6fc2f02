// A fake of a head-mounted device's portal for the device-management tests: a real HTTPS
// server on a loopback address (any of 127.0.0.0/8, port 0) with a self-signed certificate
// made when it starts, basic authentication, the CSRF cookie of "/api/power/battery", and an
// in-memory device: installed packages, running apps, the package manager's state and the
// files of each app's known folders (LocalState/config.ini).
//
//   testsupport::FakePortal portal("127.3.4.5");
//   portal.SetCredentials("user", "pw");
//   ASSERT_TRUE(portal.Start().ok());
//   management::SetPortalPortResolver([&](const std::string&) { return portal.Port(); });
//   portal.ScriptInstallStates({204, 204, 200});
//   auto log = portal.Requests("/api/app/packagemanager/package");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/status.h"

namespace testsupport {

class FakePortal {
 public:
  struct Request {
    std::string method;
    std::string path;                           // without the query
    std::string rawQuery;                       // as sent
    std::map<std::string, std::string> query;   // decoded, first value of each key
    std::string authUser, authPassword;         // basic authentication as sent ("" when none)
    std::string csrf;                           // "x-csrf-token" header ("" when absent)
    bool hasCsrf = false;
    std::vector<std::string> partNames;         // multipart: field names in body order
    std::vector<std::string> partFileNames;     // multipart: file names in body order
    std::vector<size_t> partSizes;
    std::vector<std::string> partSha256;        // multipart: hex SHA-256 of each part's content
    int64_t bodyLength = -1;                    // "Content-Length" as sent (-1: none, chunked)
    int status = 0;                             // the status the fake answered
  };
  struct Package {
    std::string Name, PackageFamilyName, PackageFullName, PackageRelativeId, Publisher;
    int64_t PackageOrigin = 2;
    int64_t Major = 0, Minor = 0, Build = 0, Revision = 0;
  };

  explicit FakePortal(std::string ip = "127.0.0.1");
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Listens on ip:port (0: a free port). Parts larger than 1 MiB are not kept, only their
  // size and SHA-256, so packages of any size pass with flat memory.
  utils::Status Start(uint16_t port = 0);
  void Stop();
  uint16_t Port() const { return port_; }
  const std::string& IP() const { return ip_; }

  // ---- the peer itself ----
  // A new key and certificate on the same address and port (a re-imaged device); open
  // connections are dropped.
  utils::Status Rekey();
  // "sha256//" and the Base64 SHA-256 of the current key (SubjectPublicKeyInfo).
  std::string PublicKeyPin() const;
  // Accepts connections and never answers them (not even the TLS handshake).
  void SetBlackHole(bool on);
  // Waits this long before answering each request.
  void SetDelay(std::chrono::milliseconds d);
  // How the battery read's "Set-Cookie" carries the token.
  enum class CookieForm { Plain, WithAttributes, WithoutEquals };
  void SetCookieForm(CookieForm form);
  // Called with each request as it arrives, before it is answered (on the connection's thread).
  void SetObserver(std::function<void(const Request&)> observer);
  // Connections that completed the TLS handshake.
  int Handshakes() const;

  // ---- device state ----
  void SetCredentials(std::string user, std::string password);
  void SetMachineName(std::string name);
  // The pin that "/api/authorize/pair" accepts; a pairing sets the credentials it names.
  void SetPin(std::string pin);
  // The csrf token handed out by the battery read ("" = no "Set-Cookie" at all).
  void SetCsrfToken(std::string token);
  // Battery reads answer this status (200 normally; 401 to refuse, 500 ...).
  void SetBatteryStatus(int status);
  // Answers of successive package-manager state reads (the last one repeats; default 200).
  void ScriptInstallStates(std::vector<int> states);
  // "config.ini" of an app appears in its LocalState only from this check on (1 = at once)
  // after the app was first started; 0 = never.
  void SetConfigAppearsOnCheck(int n);
  // The content "config.ini" gets when it appears.
  void SetConfigContent(std::string content);
  // The next `times` calls of method+path answer `status` with `body` (a state-changing call
  // without the right token is refused with 403 first, as the portal does).
  void Fail(const std::string& method, const std::string& path, int status, int times = 1000000,
            std::string body = "fake portal failure");
  void ClearFailures();
  // Known folders that "/api/filesystem/apps/knownfolders" lists.
  void SetKnownFolders(std::vector<std::string> folders);

  void AddPackage(Package p);
  // A package record for the file name MyApp_1.0.0.0_x86.appxbundle (name, version parsed).
  static Package PackageFor(const std::string& packageFileName);
  std::vector<Package> Packages() const;
  void SetRunning(const std::string& appName, bool running);
  std::set<std::string> Running() const;
  // Files of an app's known folder: key "<packagefullname>/<path normalised>/<name>".
  void PutFile(const std::string& packageFullName, const std::string& path, const std::string& name,
               std::string content);
  std::optional<std::string> GetFile(const std::string& packageFullName, const std::string& path,
                                     const std::string& name) const;

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  size_t Count(const std::string& method, const std::string& path) const;
  void ClearRequests();
  int Shutdowns() const;
  int Restarts() const;

  struct Impl;

 private:
  std::string ip_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// Normalised folder path of the portal's file interface: "////LocalState" -> "LocalState".
std::string PortalFolderKey(const std::string& path);

}  // namespace testsupport
