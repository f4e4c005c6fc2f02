// Start-up of zorv-server: the load-time set-ups, then steps 1 to 15 (logging configuration,
// command line, configuration and its secrets, processors and random seed, Redis, MySQL,
// table registry, start functions, middleware chain, route groups, listener).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"
#include "config/config.h"
#include "web/router.h"
#include "web/server.h"
#include "zorv-server/registry.h"

namespace zorv_server {

inline constexpr const char* kDefaultConfigFilePath = "./service_test.toml";

// The command line: the one option configfilepath, as "-configfilepath x",
// "-configfilepath=x", "--configfilepath x" or "--configfilepath=x". Parsing stops at the
// first argument that is not an option, or after "--".
struct CommandLine {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  std::string configFilePath = kDefaultConfigFilePath;
  std::string error;  // kError: what was wrong ("flag provided but not defined: -x")
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);  // args without argv[0]
// "Usage of zorv-server:" and the option with its usage text and default.
std::string UsageText();

// Writes `message` (when not empty) and a line break to standard error, flushes the log and
// ends the process with `status`. Workers started on the way are not waited for.
[[noreturn]] void Exit(int status, std::string_view message);

// Steps 1 to 6: logging configuration, command line, configuration and its secrets.
void initLogging(const std::vector<std::string>& args,
                 const std::string& logConfigPath = utils::kLogConfigFile);
// Steps 7 to 12: processors, random seed, Redis, MySQL, table registry, start functions.
void initSubSys(const Registry& r);
// Step 13: the middleware chain of the main server, in its order.
void InstallMiddleware(web::Router& router);
// The listener's connection limits from the configuration ("http_max_connections",
// "http_idle_timeout", "http_header_timeout"); a value that is not above 0 keeps the default.
web::ServerOptions HttpServerOptions(const config::ServiceConfigs& c);
// Step 14: the route groups of the registry, in their order.
void MountRouteGroups(web::Router& router, const Registry& r);

// The whole of main: registers the subsystems, runs the load-time set-ups, then steps 1 to
// 15; serves until the process is ended from outside. Returns only when the listener fails
// after start-up (status 1).
int Main(int argc, char** argv);

}  // namespace zorv_server
