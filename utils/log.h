// The levelled logger of zorv-server (Debug, Info, Warn, Error, Critical): spdlog's default
// logger. Until ConfigureLogging has read the XML logging configuration, lines go to standard
// output at Info level, so code that logs before start-up (and tests) always has a writer.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/status.h"

namespace utils {

// The fixed name of the logging configuration, looked up in the working folder.
inline constexpr const char* kLogConfigFile = "log.xml";

// Reads the XML logging configuration at `path` and replaces the process-wide logger with
// the writers it names. On failure the previous logger stays and the error names the file
// and the fault. Format:
//   <logging level="debug" flush="warn">
//     <writer type="console" target="stdout" level="info" pattern="..."/>
//     <writer type="file" path="logs/x.log" level="debug" truncate="false"/>
//     <writer type="rotating-file" path="logs/x.log" max-size="10485760" max-files="5"/>
//   </logging>
// Levels: debug, info, warn, error, critical, off. "pattern" is a spdlog pattern.
Status ConfigureLogging(const std::string& path);

// The process-wide logger (never null).
std::shared_ptr<spdlog::logger> Logger();
// The same logger without taking a share of it: it lives until the process ends. What the
// Log* helpers write through, from any thread, at no cost beyond the line itself.
spdlog::logger& CurrentLogger();

// Writes everything buffered by the writers (before the process exits).
void FlushLog();

template <class... Args>
void LogDebug(fmt::format_string<Args...> f, Args&&... args) {
  CurrentLogger().debug(f, std::forward<Args>(args)...);
}
template <class... Args>
void LogInfo(fmt::format_string<Args...> f, Args&&... args) {
  CurrentLogger().info(f, std::forward<Args>(args)...);
}
template <class... Args>
void LogWarn(fmt::format_string<Args...> f, Args&&... args) {
  CurrentLogger().warn(f, std::forward<Args>(args)...);
}
template <class... Args>
void LogError(fmt::format_string<Args...> f, Args&&... args) {
  CurrentLogger().error(f, std::forward<Args>(args)...);
}
template <class... Args>
void LogCritical(fmt::format_string<Args...> f, Args&&... args) {
  CurrentLogger().critical(f, std::forward<Args>(args)...);
}

}  // namespace utils
