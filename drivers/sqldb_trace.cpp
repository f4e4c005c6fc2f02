// The statement trace: one line on standard output per statement the mapper runs.
#include "drivers/sqldb.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace drivers {

namespace {

// Builds one trace line per statement and writes it to standard output. TraceLine renders each
// argument through FormatValue, which quotes text with QuoteText, and appends the time taken from
// FormatDuration. The line is put together without a lock; only the write and flush run under the
// shared mutex, so lines from different threads do not mix.
std::string QuoteText(std::string_view s) {
  std::string o;
  o.reserve(s.size() + 2);
  o += '"';
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a byte 1 becomes \x01.
        if (ch < 0x20 || ch == 0x7f) o += fmt::format("\\x{:02x}", ch);
        else o += static_cast<char>(ch);
    }
  }
  o += '"';
  return o;
}

std::string FormatValue(const Value& v) {
  // Tested before the kind, so a secret value of any kind, null included, shows only the marker.
  if (v.secret()) return "<secret>";
  switch (v.kind()) {
    case Value::Kind::kNull: return "<nil>";
    case Value::Kind::kInt: return std::to_string(v.int_value());
    case Value::Kind::kUInt: return std::to_string(v.uint_value());
    case Value::Kind::kFloat: return fmt::format("{}", v.float_value());
    case Value::Kind::kDouble: return fmt::format("{}", v.double_value());
    case Value::Kind::kText: return QuoteText(v.text());
    case Value::Kind::kBytes: return fmt::format("<{} bytes>", v.text().size());
  }
  return {};
}

std::string TrimZeros(std::string s) {
  // Without this, a whole number such as "100" would shrink to "1".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Picks the largest unit that gives at least 1: 1500 ns formats as "1.500" and ends as 1.5µs,
// 2000000 ns as "2.000000" and ends as 2ms.
std::string FormatDuration(std::chrono::steady_clock::duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return TrimZeros(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return TrimZeros(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  return TrimZeros(fmt::format("{:.9f}", ns / 1e9)) + "s";
}

std::mutex g_traceMu;

}  // namespace

void SqlDb::TraceLine(std::string_view sql, std::span<const Value> args,
                      std::chrono::steady_clock::duration took) {
  if (!Tracing()) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string line = fmt::format("auto: {:02}:{:02}:{:02}.{:06} {} [", tm.tm_hour, tm.tm_min, tm.tm_sec, us, sql);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    // Positions count from 1, so two arguments 7 and "a" print as 1:7 2:"a".
    line += std::to_string(i + 1) + ':' + FormatValue(args[i]);
  }
  line += "] (" + FormatDuration(took) + ")\n";
  std::lock_guard<std::mutex> lock(g_traceMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace drivers
