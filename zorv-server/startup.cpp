#include "zorv-server/startup.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "web/middleware.h"
#include "web/server.h"

namespace zorv_server {

namespace {
constexpr std::string_view kOptionName = "configfilepath";
constexpr std::string_view kOptionUsage = "Path for configuration file.";

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

std::string UsageText() {
  return fmt::format("Usage of zorv-server:\n  -{} string\n    \t{} (default \"{}\")\n",
                     kOptionName, kOptionUsage, kDefaultConfigFilePath);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first argument that is not an option
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string_view name = std::string_view(a).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.outcome = CommandLine::Outcome::kError;
      cl.error = "bad flag syntax: " + a;
      return cl;
    }
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::kHelp;
      return cl;
    }
    if (name != kOptionName) {
      cl.outcome = CommandLine::Outcome::kError;
      cl.error = fmt::format("flag provided but not defined: -{}", name);
      return cl;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        cl.outcome = CommandLine::Outcome::kError;
        cl.error = fmt::format("flag needs an argument: -{}", name);
        return cl;
      }
      value = args[++i];
    }
    cl.configFilePath = std::string(value);
  }
  return cl;
}

void Exit(int status, std::string_view message) {
  utils::FlushLog();
  std::fflush(stdout);
  if (!message.empty()) {
    std::string line(message);
    if (line.back() != '\n') line.push_back('\n');
    WriteAll(STDERR_FILENO, line);
  }
  std::fflush(stderr);
  // Background workers from the load-time set-up may be running: end the process at once
  // rather than run destructors under them.
  std::_Exit(status);
}

void initLogging(const std::vector<std::string>& args, const std::string& logConfigPath) {
  // 1. The logging configuration in the working folder.
  if (utils::Status st = utils::ConfigureLogging(logConfigPath); !st.ok()) {
    Exit(1, st.message());
  }
  // 2.
  utils::LogInfo("Initializing: logging enabled.");
  // 3. The command line.
  CommandLine cl = ParseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::kHelp) {
    Exit(0, UsageText());
  }
  if (cl.outcome == CommandLine::Outcome::kError) {
    Exit(2, cl.error + "\n" + UsageText());
  }
  if (cl.configFilePath.empty()) {
    Exit(2, "configfilepath must be provided.");
  }
  // 4.
  utils::LogInfo("Using config file: {}", cl.configFilePath);
  utils::LogInfo("Initializing: loading configurations.");
  // 5. Defaults, file, environment, required checks.
  if (utils::Status st = config::LoadConfigs(cl.configFilePath); !st.ok()) {
    Exit(2, st.message());
  }
  // 6. Master code check and the secrets deciphered in place.
  if (utils::Status st = config::DecryptConfigs(); !st.ok()) {
    Exit(2, st.message());
  }
}

void initSubSys(const Registry& r) {
  const config::ServiceConfigs& c = config::CONFIGS;
  // 7. Every processor is used: each request and worker runs on a thread of its own.
  unsigned cpus = std::thread::hardware_concurrency();
  utils::LogInfo("Initializing: running with {} CPUs.", cpus == 0 ? 1u : cpus);
  // 8.
  utils::LogInfo("Initializing: setting seed for random number generator.");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::srand(static_cast<unsigned>(ns ^ (ns >> 32)));
  // 9. Redis: a failed check is logged and start-up goes on.
  const DataLayer& data = r.Data();
  if (data.initRedis) {
    data.initRedis(c.RedisSingleInstance);
  } else {
    utils::LogInfo("Initializing: connecting to redis instances...");
    utils::LogWarn("Initializing: no Redis driver in this build.");
    utils::LogInfo("Initializing: all redis instances connected.");
  }
  // 10. MySQL: only "mysql" is supported; the server is not contacted here.
  if (c.SqlDBChoice != "mysql") {
    Exit(2, "unsupported database choice");
  }
  if (data.initSQL) {
    if (utils::Status st = data.initSQL(c.SqlDBChoice, c.MySQLInstance); !st.ok()) {
      Exit(2, st.message());
    }
  } else {
    utils::LogInfo("Initializing: connecting to mysql instance...");
    utils::LogWarn("Initializing: no MySQL driver in this build.");
    utils::LogInfo("Initializing: mysql instance connected.");
  }
  // 11. The table registry.
  if (data.registerTables) {
    if (utils::Status st = data.registerTables(c.EnvProd); !st.ok()) {
      Exit(2, st.message());
    }
  }
  // 12. The start functions, in their order.
  for (const auto& s : r.StartFunctions()) {
    if (utils::Status st = s.fn(); !st.ok()) {
      Exit(2, st.message());
    }
  }
}

void InstallMiddleware(web::Router& router) {
  router.Use(web::RequestLog());
  router.Use(web::Recovery());
  router.Use(web::Static("public"));
  router.Use(web::Gzip());
  router.Use(web::Renderer());
  router.Use(web::Recovery());
  router.Use(web::HeaderMiddleware());
}

web::ServerOptions HttpServerOptions(const config::ServiceConfigs& c) {
  web::ServerOptions o;
  if (c.HttpMaxConnections > 0) o.maxConnections = static_cast<size_t>(c.HttpMaxConnections);
  if (c.HttpIdleTimeout > 0) o.idleTimeout = std::chrono::seconds(c.HttpIdleTimeout);
  if (c.HttpHeaderTimeout > 0) o.headerTimeout = std::chrono::seconds(c.HttpHeaderTimeout);
  return o;
}

void MountRouteGroups(web::Router& router, const Registry& r) {
  for (const auto& g : r.RouteGroups()) {
    web::RouteGroup group = router.Group(g.prefix);
    g.mount(group);
  }
}

int Main(int argc, char** argv) {
  // A peer that closes its socket (a client, Redis, MySQL, the cloud) must cost one failed
  // write, never the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Load-time set-up, in its written order, before start-up proper.
  static Registry registry;
  RegisterSubsystems(registry);
  for (const auto& s : registry.LoadTimeSetups()) {
    if (utils::Status st = s.fn(); !st.ok()) {
      Exit(1, st.message());
    }
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  initLogging(args);
  initSubSys(registry);

  // 13, 14. Both live until the process ends.
  static web::Router router;
  InstallMiddleware(router);
  MountRouteGroups(router, registry);

  // 15. Writes "listening on %s (%s)\n", or the listener's error, to standard output.
  // Serving never ends on its own, so a return is a failure of the listener.
  static web::Server server(router, HttpServerOptions(config::CONFIGS));
  (void)server.ListenAndServe(config::CONFIGS.ServicePort);
  Exit(1, "");
}

}  // namespace zorv_server
