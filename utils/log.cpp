/*
 * Builds the process-wide spdlog logger from an XML file and hands it to the logging helpers.
 * ConfigureLogging parses the file, turns each writer element into a sink through BuildSink, and
 * installs the new logger only after every step has succeeded. The logger lives in one shared
 * Current object: a mutex guards the list that owns the loggers, while an atomic pointer lets log
 * calls reach the newest one without locking.
 */
#include "utils/log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <pugixml.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace utils {
namespace {

constexpr const char* kDefaultPattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

// Matches the whole name without regard to case, so "WARN" is accepted but "warning" is not. `out`
// is left untouched when nothing matches.
bool ParseLevel(std::string_view s, spdlog::level::level_enum& out) {
  struct Name {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const auto& n : kNames) {
    if (n.name.size() != s.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size(); ++i) {
      // The cast matters for bytes above 127: where char is signed they would be negative, which
      // tolower does not accept.
      if (std::tolower(static_cast<unsigned char>(s[i])) != n.name[i]) same = false;
    }
    if (same) {
      out = n.level;
      return true;
    }
  }
  return false;
}

// Accepts decimal digits only, so signs, spaces and suffixes such as "10MB" are refused, as is
// empty text.
bool ParseSize(std::string_view s, size_t& out) {
  if (s.empty()) return false;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before multiplying, so v * 10 + 9 always fits. With a 64-bit size_t the limit for v
    // is 1844674407370955160, which makes 18446744073709551609 the largest number accepted.
    if (v > (SIZE_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  out = v;
  return true;
}

// Reads a level attribute; absent means `fallback`.
Status LevelAttr(const pugi::xml_node& n, const char* attr, spdlog::level::level_enum fallback,
                 spdlog::level::level_enum& out, const std::string& where) {
  // A missing attribute tests false, while one that is present but empty goes on to ParseLevel and
  // is reported as unknown.
  pugi::xml_attribute a = n.attribute(attr);
  if (!a) {
    out = fallback;
    return OkStatus();
  }
  if (!ParseLevel(a.value(), out)) {
    return Status::Errorf("{}: unknown {} \"{}\" (use debug, info, warn, error, critical or off)",
                          where, attr, a.value());
  }
  return OkStatus();
}

// Creates the sink for one writer element; `index` counts from 1 and only serves to name the
// writer in errors. On failure `out` may already hold a sink, so callers must go by the status.
Status BuildSink(const pugi::xml_node& w, size_t index, spdlog::sink_ptr& out) {
  std::string where = fmt::format("writer {}", index);
  // A missing type reads as empty text and ends in the unknown type error below.
  std::string type = w.attribute("type").value();
  // spdlog's file sinks open their file in the constructor and throw when they cannot; the catch
  // turns that into a Status.
  try {
    if (type == "console") {
      std::string target = w.attribute("target").as_string("stdout");
      bool color = w.attribute("color").as_bool(false);
      if (target == "stdout") {
        out = color ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_color_sink_mt>())
                    : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>());
      } else if (target == "stderr") {
        out = color ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_color_sink_mt>())
                    : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>());
      } else {
        return Status::Errorf("{}: console target must be stdout or stderr, not \"{}\"", where,
                              target);
      }
    } else if (type == "file" || type == "rotating-file") {
      std::string path = w.attribute("path").value();
      if (path.empty()) return Status::Errorf("{}: a {} writer needs a path", where, type);
      if (type == "file") {
        out = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
            path, w.attribute("truncate").as_bool(false));
      } else {
        size_t maxSize = 0, maxFiles = 0;
        if (!ParseSize(w.attribute("max-size").as_string("10485760"), maxSize) || maxSize == 0) {
          return Status::Errorf("{}: max-size must be a positive number of bytes", where);
        }
        if (!ParseSize(w.attribute("max-files").as_string("5"), maxFiles)) {
          return Status::Errorf("{}: max-files must be a number", where);
        }
        out = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, maxSize, maxFiles);
      }
    } else {
      return Status::Errorf("{}: unknown type \"{}\" (use console, file or rotating-file)",
                            where, type);
    }
    spdlog::level::level_enum level;
    Status st = LevelAttr(w, "level", spdlog::level::debug, level, where);
    if (!st.ok()) return st;
    // This level applies on top of the logger's own: a line must pass both, so a writer at debug
    // under a logger at info still gets no debug lines.
    out->set_level(level);
    out->set_pattern(w.attribute("pattern").as_string(kDefaultPattern));
  } catch (const std::exception& e) {
    return Status::Errorf("{}: {}", where, e.what());
  }
  return OkStatus();
}

}  // namespace

namespace {
// The configured logger is spdlog's default one, so libraries that log through spdlog
// directly (the HTTP layer's recovery) reach the same writers. It is also held here, for the
// life of the process: threads of the socket pool and workers may still log while the process
// ends, after spdlog's registry (and with it the default logger) has been destroyed. A logger
// that ConfigureLogging replaces is kept too (it is done once at start-up), so that a line
// being written through it on another thread never loses it.
struct Current {
  std::mutex mu;  // over `held`
  // Owns every logger installed so far, newest last. Entries are not removed, which is what keeps
  // references from CurrentLogger valid.
  std::vector<std::shared_ptr<spdlog::logger>> held{spdlog::default_logger()};
  // Initialised from `held`, so it must stay declared after it.
  std::atomic<spdlog::logger*> inUse{held.back().get()};
};
Current& TheCurrent() {
  static Current* c = new Current;  // never destroyed, see above
  return *c;
}
// Taken when the program loads, not at its first line: a thread whose first line comes while
// the process ends would otherwise copy the logger out of a registry being destroyed.
const bool kHeldFromTheStart = (TheCurrent(), true);
}  // namespace

std::shared_ptr<spdlog::logger> Logger() {
  Current& c = TheCurrent();
  std::lock_guard<std::mutex> l(c.mu);
  return c.held.back();
}

// The acquire load pairs with the release store in ConfigureLogging: a thread that sees the new
// pointer also sees the logger fully built.
spdlog::logger& CurrentLogger() { return *TheCurrent().inUse.load(std::memory_order_acquire); }

void FlushLog() { Logger()->flush(); }

Status ConfigureLogging(const std::string& path) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) {
    if (r.status == pugi::status_file_not_found || r.status == pugi::status_io_error) {
      // errno is copied at once, since the formatting that follows may change it.
      int err = errno;
      return Status::Errorf("{}: cannot read the logging configuration: {}", path,
                            r.status == pugi::status_file_not_found ? "file not found"
                                                                    : std::strerror(err));
    }
    return Status::Errorf("{}: cannot parse the logging configuration at offset {}: {}", path,
                          r.offset, r.description());
  }
  pugi::xml_node root = doc.child("logging");
  if (!root) {
    return Status::Errorf("{}: the root element must be <logging>", path);
  }
  spdlog::level::level_enum loggerLevel, flushLevel;
  Status st = LevelAttr(root, "level", spdlog::level::debug, loggerLevel, "<logging>");
  // Runs only if the first attribute was valid, so the error reports the first bad one.
  if (st.ok()) st = LevelAttr(root, "flush", spdlog::level::warn, flushLevel, "<logging>");
  if (!st.ok()) return Status::Errorf("{}: {}", path, st.message());

  std::vector<spdlog::sink_ptr> sinks;
  size_t index = 0;
  // The first bad writer ends the whole configuration; the sinks built so far are released and the
  // current logger stays in use.
  for (pugi::xml_node w : root.children("writer")) {
    ++index;
    spdlog::sink_ptr sink;
    st = BuildSink(w, index, sink);
    if (!st.ok()) return Status::Errorf("{}: {}", path, st.message());
    sinks.push_back(std::move(sink));
  }
  if (sinks.empty()) {
    return Status::Errorf("{}: no <writer> element (give at least one writer)", path);
  }
  auto logger = std::make_shared<spdlog::logger>("zorv", sinks.begin(), sinks.end());
  logger->set_level(loggerLevel);
  // Lines at this level or above are flushed as they are written; with the default of warn, info
  // lines may wait in a buffer.
  logger->flush_on(flushLevel);
  // Fetched before the new logger is added, because Logger() returns the newest entry.
  std::shared_ptr<spdlog::logger> old = Logger();
  spdlog::set_default_logger(logger);
  {
    Current& c = TheCurrent();
    std::lock_guard<std::mutex> l(c.mu);
    // Ownership comes before publication: the raw pointer is stored only once `held` keeps the
    // logger alive.
    c.held.push_back(logger);
    c.inUse.store(logger.get(), std::memory_order_release);
  }
  // Flushed after the switch, so lines still buffered in the previous writers are not left waiting
  // there.
  if (old) old->flush();
  return OkStatus();
}

}  // namespace utils
