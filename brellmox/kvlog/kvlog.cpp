/*
 * Writes log lines of key=value pairs to standard error or to a sink set by the program. Log drops
 * messages below the current level, lets FormatLine build the whole line from time, level, message
 * and sorted fields, and hands it over under one mutex. QuoteValue keeps each value on a single
 * line by escaping control characters and bytes that are not UTF-8. A fatal message ends the
 * process once it has been handed over.
 */
#include "brellmox/kvlog/kvlog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace kvlog {
namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_mu;  // one writer at a time, so lines never interleave with each other
// Guarded by g_mu, which is held while the sink runs, so a sink must not call Log or SetSink: both
// would wait for the same mutex.
std::function<void(std::string_view)> g_sink;

bool Plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The leading bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes are expected.
  // A stray continuation byte such as 0xA9 fits no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

void WriteAll(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from where it stopped. An
    // interrupted call is repeated; after another error the rest of the line is dropped.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string Field::ToText(double v) { return fmt::format("{}", v); }

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

void SetLevel(Level l) { g_level.store(l); }
Level GetLevel() { return g_level.load(); }

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

int OutputFd() { return STDERR_FILENO; }

std::string QuoteValue(std::string_view v) {
  // An empty value passes this test as well and is written without quotes.
  if (std::all_of(v.begin(), v.end(), [](char c) { return Plain(static_cast<unsigned char>(c)); }))
    return std::string(v);
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    unsigned char c = v[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    size_t n = Utf8Len(v, i);
    if (n == 0) {  // a byte that is no character is shown by its value
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(v.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is split off first so that the divisions work on a positive number: -12600 seconds
  // becomes 12600, that is 3 hours and 30 minutes, written as -03:30.
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string FormatLine(std::string_view time, Level l, std::string_view msg, Fields fields) {
  // The stable sort keeps fields with equal keys in the order the caller gave them; none is merged
  // or dropped.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  std::string line = "time=" + QuoteValue(time) + " level=" + std::string(LevelName(l)) +
                     " msg=" + QuoteValue(msg);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += QuoteValue(f.value);
  }
  line += '\n';
  return line;
}

void Log(Level l, std::string_view msg, Fields fields) {
  // Fatal passes whatever the level is, because the exit below must still happen.
  if (l < g_level.load() && l != Level::Fatal) return;
  std::string line = FormatLine(NowRFC3339(), l, msg, std::move(fields));
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_sink)
      g_sink(line);
    else
      WriteAll(line);
  }
  // The lock has been released by now, so handlers that run during exit can still log.
  if (l == Level::Fatal) std::exit(1);
}

void Fatal(std::string_view msg, Fields f) {
  Log(Level::Fatal, msg, std::move(f));
  std::exit(1);
}

}  // namespace kvlog
