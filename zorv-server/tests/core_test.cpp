/*
 * Checks start-up's parts inside the test process: command-line parsing, the order and stops of
 * initSubSys, route group mounting and the listener's limits. Hooks and start functions are
 * lambdas that write their names to a list, so order is proved by comparing the whole list.
 * Failing steps end in Exit, which ends the process, so those cases run as gtest exit tests in a
 * child process. initSubSys reads the global config::CONFIGS, so a value set for one case stays in
 * force for the next until it is put back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "zorv-server/startup.h"

namespace {

using zorv_server::CommandLine;
using zorv_server::ParseCommandLine;

TEST(CommandLineParse, Forms) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    std::string path;  // kOk: the value; kError: the error
  };
  using O = CommandLine::Outcome;
  // The arguments stand without the program name, as the parser expects them. For
  // "-configfilepath=a=b.toml" the split is at the first '=', which leaves "a=b.toml" as the
  // value. A lone "-" is shorter than two characters, so it ends the options and the default path
  // stays; "-=a" has an empty name and is an error.
  const Case cases[] = {
      {{}, O::kOk, "./service_test.toml"},
      {{"-configfilepath", "a.toml"}, O::kOk, "a.toml"},
      {{"-configfilepath=a.toml"}, O::kOk, "a.toml"},
      {{"--configfilepath=a.toml"}, O::kOk, "a.toml"},
      {{"--configfilepath", "a.toml"}, O::kOk, "a.toml"},
      {{"-configfilepath=a=b.toml"}, O::kOk, "a=b.toml"},
      {{"-configfilepath", "-x"}, O::kOk, "-x"},  // the value is taken as it stands
      {{"-configfilepath=a", "-configfilepath=b"}, O::kOk, "b"},  // last one wins
      {{"-configfilepath="}, O::kOk, ""},
      {{"rest", "-configfilepath=a"}, O::kOk, "./service_test.toml"},  // options end there
      {{"--", "-configfilepath=a"}, O::kOk, "./service_test.toml"},
      {{"-"}, O::kOk, "./service_test.toml"},
      {{"-x"}, O::kError, "flag provided but not defined: -x"},
      {{"-ConfigFilePath=a"}, O::kError, "flag provided but not defined: -ConfigFilePath"},
      {{"-configfilepath"}, O::kError, "flag needs an argument: -configfilepath"},
      {{"---configfilepath=a"}, O::kError, "bad flag syntax: ---configfilepath=a"},
      {{"-=a"}, O::kError, "bad flag syntax: -=a"},
      {{"-h"}, O::kHelp, ""},
      {{"--help"}, O::kHelp, ""},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    std::string desc = c.args.empty() ? "(none)" : c.args[0];
    // Asserted, not just expected: with the wrong outcome the path and error fields would say
    // nothing useful.
    ASSERT_EQ(cl.outcome, c.outcome) << desc;
    // The kHelp rows fall through both checks, so their empty path is not compared with anything.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(cl.configFilePath, c.path) << desc;
    }
    if (c.outcome == O::kError) {
      EXPECT_EQ(cl.error, c.path) << desc;
    }
  }
}

// Steps 9 to 12 run the hooks and start functions once each, in registration order.
TEST(InitSubSys, OrderAndStops) {
  std::vector<std::string> calls;
  zorv_server::Registry r;
  r.Data().initRedis = [&](const config::RedisConnInfo& i) { calls.push_back("redis " + i.Host); };
  r.Data().initSQL = [&](const std::string& choice, const config::MySQLConnInfo& i) {
    calls.push_back("sql " + choice + " " + i.Dbname);
    return utils::OkStatus();
  };
  r.Data().registerTables = [&](bool envProd) {
    calls.push_back(envProd ? "tables prod" : "tables");
    return utils::OkStatus();
  };
  // `name` is captured by value because the loop variable is gone by the time initSubSys calls the
  // function; `calls` is captured by reference and outlives the registry's use of it.
  for (const char* name : {"InitSync", "InitOSS", "InitSyncLecture"}) {
    r.RegisterStartFunction(name, [&calls, name] {
      calls.push_back(name);
      return utils::OkStatus();
    });
  }
  // SqlDBChoice is not set here: the expected "sql mysql zorv" relies on it being "mysql" already.
  config::CONFIGS.RedisSingleInstance.Host = "h:1";
  config::CONFIGS.MySQLInstance.Dbname = "zorv";
  config::CONFIGS.EnvProd = true;
  zorv_server::initSubSys(r);
  const std::vector<std::string> want = {"redis h:1", "sql mysql zorv", "tables prod",
                                         "InitSync", "InitOSS", "InitSyncLecture"};
  EXPECT_EQ(calls, want);

  // A start function that fails stops start-up with its message, status 2; the later ones
  // are not called.
  zorv_server::Registry failing;
  // This registry has no data hooks, so steps 9 to 11 log or skip and the run comes straight to
  // the start functions.
  failing.RegisterStartFunction("InitOSS", [] {
    return utils::Status::Error("Unsupported platform: alioss2");
  });
  failing.RegisterStartFunction("InitSyncLecture", [] {
    // If this ran, its text on standard error would break the match below, which is anchored at
    // both ends.
    std::fputs("must not run\n", stderr);
    return utils::OkStatus();
  });
  // The line break in the pattern is the one Exit adds to a message that lacks it.
  EXPECT_EXIT(zorv_server::initSubSys(failing), ::testing::ExitedWithCode(2),
              "^Unsupported platform: alioss2\n$");

  zorv_server::Registry tables;
  tables.Data().registerTables = [](bool) { return utils::Status::Error("register failed"); };
  EXPECT_EXIT(zorv_server::initSubSys(tables), ::testing::ExitedWithCode(2), "register failed");

  zorv_server::Registry sql;
  bool called = false;
  sql.Data().initSQL = [&](const std::string&, const config::MySQLConnInfo&) {
    called = true;
    return utils::OkStatus();
  };
  // The choice is compared exactly, so a difference in case alone is refused, before the SQL hook
  // is reached.
  config::CONFIGS.SqlDBChoice = "MySQL";
  EXPECT_EXIT(zorv_server::initSubSys(sql), ::testing::ExitedWithCode(2),
              "^unsupported database choice\n$");
  // Put back because CONFIGS is global and outlives this test.
  config::CONFIGS.SqlDBChoice = "mysql";
  EXPECT_FALSE(called);
}

TEST(RouteGroups, MountedInOrderUnderTheirPrefix) {
  zorv_server::Registry r;
  std::vector<std::string> order;
  for (const char* prefix : {"/sync", "/storage", "/zorvfs"}) {
    // Records the prefix the group itself reports, not the loop's string, so the list shows what
    // MountRouteGroups passed to Group.
    r.RegisterRouteGroup(prefix, [&order](web::RouteGroup& g) {
      order.push_back(g.Prefix());
      g.GET("/ping", [](web::Context&) {});
    });
  }
  web::Router router;
  zorv_server::MountRouteGroups(router, r);
  EXPECT_EQ(order, (std::vector<std::string>{"/sync", "/storage", "/zorvfs"}));
  auto routes = router.Routes();
  // Asserted before indexing, since routes[2] would be out of range with fewer entries.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].pattern, "/sync/ping");
  EXPECT_EQ(routes[2].pattern, "/zorvfs/ping");
}

}  // namespace

// The configuration counts in seconds and the server options in milliseconds, so 75 must come out
// as 75000. In the last row 0, -1 and 0 all fail the "above 0" test, nothing is assigned and the
// options keep their own defaults.
TEST(HttpServerOptions, ConfigurationKeysOverDefaultsAndNothingBelowOne) {
  struct Case {
    int maxConns, idle, header;
    size_t wantMax;
    long wantIdleMs, wantHeaderMs;
  } cases[] = {
      {50000, 75, 30, 50000, 75000, 30000},  // the built-in values
      {20000, 15, 5, 20000, 15000, 5000},
      {0, -1, 0, 50000, 75000, 30000},  // not above 0: the defaults
  };
  for (const auto& tc : cases) {
    config::ServiceConfigs c;
    c.HttpMaxConnections = tc.maxConns;
    c.HttpIdleTimeout = tc.idle;
    c.HttpHeaderTimeout = tc.header;
    auto o = zorv_server::HttpServerOptions(c);
    EXPECT_EQ(o.maxConnections, tc.wantMax) << tc.maxConns;
    EXPECT_EQ(o.idleTimeout.count(), tc.wantIdleMs) << tc.idle;
    EXPECT_EQ(o.headerTimeout.count(), tc.wantHeaderMs) << tc.header;
  }
}
