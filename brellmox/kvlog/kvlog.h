// The transcoding service's one levelled logger: one line per entry on standard error, made of
// key=value pairs ("time", "level", "msg", then the entry's fields in key order). The HTTP
// request log and the output of every ffmpeg run go to the same stream.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/status.h"

namespace kvlog {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

std::string_view LevelName(Level l);

// One field of an entry; the value is kept in its default text form.
struct Field {
  template <class T>
  Field(std::string k, const T& v) : key(std::move(k)), value(ToText(v)) {}

  std::string key;
  std::string value;

 private:
  static std::string ToText(std::string_view v) { return std::string(v); }
  static std::string ToText(const std::string& v) { return v; }
  static std::string ToText(const char* v) { return v ? std::string(v) : std::string(); }
  static std::string ToText(bool v) { return v ? "true" : "false"; }
  static std::string ToText(const utils::Status& s) { return s.ok() ? "<nil>" : s.message(); }
  static std::string ToText(double v);
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  static std::string ToText(T v) {
    return std::to_string(v);
  }
};

using Fields = std::vector<Field>;

// Entries below the threshold are dropped; the threshold starts at info.
void SetLevel(Level l);
Level GetLevel();

// Replaces the writer of finished lines (each ends with "\n"); nullptr restores standard
// error. Tests capture the lines with it.
void SetSink(std::function<void(std::string_view)> sink);

// Writes one entry. A fatal entry ends the process with status 1 after it is written.
void Log(Level l, std::string_view msg, Fields fields = {});

inline void Debug(std::string_view msg, Fields f = {}) { Log(Level::Debug, msg, std::move(f)); }
inline void Info(std::string_view msg, Fields f = {}) { Log(Level::Info, msg, std::move(f)); }
inline void Warning(std::string_view msg, Fields f = {}) { Log(Level::Warning, msg, std::move(f)); }
inline void Error(std::string_view msg, Fields f = {}) { Log(Level::Error, msg, std::move(f)); }
[[noreturn]] void Fatal(std::string_view msg, Fields f = {});

// The line an entry becomes (without the time source: `time` is given). Exposed for tests.
std::string FormatLine(std::string_view time, Level l, std::string_view msg, Fields fields);

// A value holding anything but letters, digits, "-" and "." is written quoted with escapes.
std::string QuoteValue(std::string_view v);

// Local time in RFC 3339 form with seconds and zone offset ("Z" for UTC).
std::string NowRFC3339();

// The stream that child processes' output joins: the file descriptor of standard error.
int OutputFd();

}  // namespace kvlog
