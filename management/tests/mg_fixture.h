// Shared set-up of the device-management tests: the real MariaDB (start_test_servers), fake
// device portals on random loopback addresses (each its own HTTPS listener), the "/mg" routes
// on a loopback listener, and a packages folder of the test's own. Rows are made per test and
// removed again; listings over the shared tables are checked only for this test's devices.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "drivers/sqldb.h"
#include "drivers/testenv.h"
#include "management/appmgr.h"
#include "management/device.h"
#include "management/paths.h"
#include "management/portal.h"
#include "management/routes.h"
#include "testsupport/fake_portal.h"
#include "utils/localip.h"
#include "utils/webpage.h"
#include "web/router.h"
#include "web/server.h"

namespace management::testing {

// One generator per thread, so no lock is needed. The process id, shifted by 20 bits, is mixed
// into the seed so that test programs running side by side draw different names and addresses.
inline std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 20);
  return rng;
}

inline std::string RandomName(const std::string& prefix) {
  static const char* hex = "0123456789abcdef";
  std::string s = prefix;
  uint64_t v = Rng()();
  // Takes the low 40 bits of one draw, four at a time from the lowest, so a value ending in hex 3f
  // starts with "f3".
  for (int i = 0; i < 10; ++i) s += hex[(v >> (i * 4)) & 15];
  return s;
}

// An address of 127.0.0.0/8 other than 127.0.0.1 that no other test is likely to use.
inline std::string RandomLoopback() {
  // Gives 1 to 254, which keeps 0 and 255 out of the address. The second part is at least 1, so
  // the result can never be 127.0.0.1.
  auto r = [] { return std::to_string(1 + Rng()() % 254); };
  return "127." + r() + "." + r() + "." + r();
}

// A decoded answer. The code inside the body, such as 10200, is separate from the HTTP status of
// the response, so both are kept.
struct Envelope {
  int code = 0;
  std::string msg;
  nlohmann::json data;
  int httpStatus = 0;
  utils::HttpHeader headers;
};

class MgTest : public ::testing::Test {
 protected:
  static constexpr const char* kServerIP = "192.168.77.5";

  void SetUp() override {
    auto db = drivers::OpenTestSqlDb();
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(db.value());
    drivers::SQLDB = db_.get();
    config::SetMasterCode("fleetword");  // keys the stored device passwords

    char tmpl[] = "/tmp/mgtest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    SetPackagesDir(tmp_ + "/management/packages/");
    ASSERT_TRUE(InitPackagesFolder().ok());

    // Portals are known by address; any other row of the shared table points nowhere.
    SetPortalPortResolver([this](const std::string& ip) -> uint16_t {
      std::lock_guard<std::mutex> l(portsMu_);
      auto it = ports_.find(ip);
      return it == ports_.end() ? uint16_t(1) : it->second;
    });
    SetInstallWait({std::chrono::milliseconds(20), 500});
    utils::SetAddressLister([] {
      return utils::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "::1", kServerIP});
    });

    web::RouteGroup g = router_.Group("/mg");
    ManageMentRouters(g);
    ASSERT_TRUE(server_.Start("127.0.0.1:0").ok());
  }

  void TearDown() override {
    server_.Stop();
    for (int64_t id : deviceIds_) drivers::SQLDB->Exec("delete from biz_device where id = ?", id);
    for (const auto& p : portals_) drivers::SQLDB->Exec("delete from biz_device where ip = ?", p->IP());
    for (const auto& p : portals_) drivers::SQLDB->Exec("delete from biz_device_pin where ip = ?", p->IP());
    for (auto& p : portals_) p->Stop();
    SetPortalPortResolver({});
    utils::SetAddressLister({});
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // Starts a portal on a random address and retries with another if that fails. The returned
  // reference stays valid when more portals are added, since the vector holds pointers and the
  // portals themselves do not move.
  testsupport::FakePortal& NewPortal(const std::string& user = "admin", const std::string& password = "s3cr=t") {
    for (int attempt = 0;; ++attempt) {
      auto p = std::make_unique<testsupport::FakePortal>(RandomLoopback());
      p->SetCredentials(user, password);
      p->SetMachineName(RandomName("HOLO-"));
      if (p->Start().ok()) {
        {
          std::lock_guard<std::mutex> l(portsMu_);
          // The port is recorded after Start succeeded, so the resolver never hands out a port for
          // a portal that did not come up.
          ports_[p->IP()] = p->Port();
        }
        portals_.push_back(std::move(p));
        return *portals_.back();
      }
      // Attempts count from 0, so this gives up after the seventh failure. An unstarted portal is
      // returned so that the caller still holds a valid reference while the test is marked as
      // failed.
      if (attempt > 5) {
        ADD_FAILURE() << "cannot start a fake portal";
        return *portals_.emplace_back(std::make_unique<testsupport::FakePortal>());
      }
    }
  }

  // Registers the portal's device directly, as pairing would.
  int64_t Register(testsupport::FakePortal& p, const std::string& user = "admin",
                   const std::string& password = "s3cr=t") {
    Device d;
    d.IP = p.IP();
    d.DeviceName = "HOLO";
    d.Username = user;
    d.Password = StorePassword(password).value();
    d.Status = kStatusEnabled;
    EXPECT_TRUE(d.Insert().ok());
    deviceIds_.push_back(d.Id);
    return d.Id;
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/mg"; }

  // Reads the three fields with at(), which throws when one is missing. A body that is not an
  // envelope marks the test as failed, and fields not reached keep their defaults, so code stays 0
  // if parsing fails.
  static Envelope Decode(utils::WebPage& wp) {
    Envelope e;
    e.httpStatus = wp.StatusCode;
    e.headers = wp.RespHeader;
    try {
      auto j = nlohmann::json::parse(wp.RespBody);
      e.code = j.at("code").get<int>();
      e.msg = j.at("msg").get<std::string>();
      e.data = j.at("data");
    } catch (const std::exception& ex) {
      ADD_FAILURE() << "not an envelope: " << wp.RespBody;
    }
    return e;
  }

  Envelope Get(const std::string& path) {
    utils::WebPage wp;
    wp.Url = Base() + path;
    EXPECT_TRUE(wp.DoRequest().ok());
    return Decode(wp);
  }

  // Writes pairs in key order and escapes the values only, so keys must be plain text. The value
  // "s3cr=t" becomes "s3cr%3Dt", and a space becomes "%20".
  static std::string Form(const std::map<std::string, std::string>& form) {
    std::string body;
    for (const auto& [k, v] : form) {
      if (!body.empty()) body += "&";
      body += k + "=";
      // The unsigned type is needed: isalnum is undefined for negative values, and a negative char
      // would print as more than two hex digits.
      for (unsigned char c : v) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
          body += static_cast<char>(c);
        } else {
          // Room for the percent sign, two hex digits and the closing zero.
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          body += buf;
        }
      }
    }
    return body;
  }

  Envelope Post(const std::string& path, const std::map<std::string, std::string>& form = {}) {
    utils::WebPage wp;
    wp.Url = Base() + path;
    wp.Method = "POST";
    wp.BodyType = "application/x-www-form-urlencoded";
    wp.Body = std::make_shared<utils::StringReader>(Form(form));
    EXPECT_TRUE(wp.DoRequest().ok());
    return Decode(wp);
  }

  // The listed devices that belong to this test (the table is shared with other tests).
  std::vector<nlohmann::json> Mine(const nlohmann::json& list) {
    std::vector<nlohmann::json> out;
    // Keeps the order of the list, and two rows with the same address are both returned. A device
    // whose address has no portal in this test is left out.
    for (const auto& d : list)
      for (const auto& p : portals_)
        if (d.value("ip", "") == p->IP()) out.push_back(d);
    return out;
  }

  std::unique_ptr<drivers::SqlDb> db_;
  std::string tmp_;
  web::Router router_;
  // Built from router_, so it must be declared after it. Members are destroyed in reverse order,
  // which ends the server before the router and the database handle.
  web::Server server_{router_};
  std::mutex portsMu_;
  std::map<std::string, uint16_t> ports_;
  std::vector<std::unique_ptr<testsupport::FakePortal>> portals_;
  std::vector<int64_t> deviceIds_;
};

}  // namespace management::testing
