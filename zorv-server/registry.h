// The registration points through which the subsystems join start-up: load-time set-ups,
// start functions and route groups, each run in the order of registration, and the data-layer
// hooks of start-up steps 9 to 11. Everything is registered by RegisterSubsystems
// (wiring.cpp), called from main: no global constructors, so the order is the written one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "models/tables/tables.h"
#include "utils/status.h"
#include "web/router.h"

namespace zorv_server {

// A failing load-time set-up stops the process before the logging configuration is read
// (its message on standard error, exit status 1).
using SetupFn = std::function<utils::Status()>;
// A failing start function stops start-up (its message on standard error, exit status 2);
// start functions whose failures must not stop start-up log them and return ok.
using StartFn = std::function<utils::Status()>;
// Mounts a route group on the router of its prefix.
using MountFn = std::function<void(web::RouteGroup&)>;

struct DataLayer {
  // Step 9: opens the Redis pool from redis_single, checks it with one PING and logs the
  // outcome; never stops start-up.
  std::function<void(const config::RedisConnInfo&)> initRedis;
  // Step 10: prepares the MySQL pool without contacting the server (after the sql_db_choice
  // check of start-up).
  std::function<utils::Status(const std::string& sqlDbChoice, const config::MySQLConnInfo&)>
      initSQL;
  // Step 11: registers every table; `envProd` switches the SQL statement trace off.
  std::function<utils::Status(bool envProd)> registerTables;
};

class Registry {
 public:
  struct Setup {
    std::string name;
    SetupFn fn;
  };
  struct Start {
    std::string name;
    StartFn fn;
  };
  struct Group {
    std::string prefix;
    MountFn mount;
  };

  void AddLoadTimeSetup(std::string name, SetupFn fn) {
    setups_.push_back({std::move(name), std::move(fn)});
  }
  void RegisterStartFunction(std::string name, StartFn fn) {
    starts_.push_back({std::move(name), std::move(fn)});
  }
  void RegisterRouteGroup(std::string prefix, MountFn mount) {
    groups_.push_back({std::move(prefix), std::move(mount)});
  }
  DataLayer& Data() { return data_; }

  const std::vector<Setup>& LoadTimeSetups() const { return setups_; }
  const std::vector<Start>& StartFunctions() const { return starts_; }
  const std::vector<Group>& RouteGroups() const { return groups_; }
  const DataLayer& Data() const { return data_; }

 private:
  std::vector<Setup> setups_;
  std::vector<Start> starts_;
  std::vector<Group> groups_;
  DataLayer data_;
};

// wiring.cpp: the one file where each subsystem adds its line(s).
void RegisterSubsystems(Registry& r);
// wiring.cpp: every subsystem's table registration, in the order of the system's table list
// (what start-up step 11 hands to tables::GropMapTables).
const std::vector<tables::Registration>& TableRegistrations();

}  // namespace zorv_server
