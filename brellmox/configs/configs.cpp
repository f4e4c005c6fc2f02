/*
 * Turns TOML text into a Config in one pass. DecodeFile reads the bytes and hands them to
 * DecodeText, which parses them and walks the known sections one after another, using small typed
 * getters that share one lookup. A getter leaves its target alone when the key is absent, so the
 * zero values of a fresh Config stand in for missing keys. The first error ends the decoding and
 * is returned in place of the Config, so a caller never sees a half-filled one. The globals
 * defined here are not touched by decoding.
 */
#include "brellmox/configs/configs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "utils/strings.h"

namespace configs {

// Both start out zeroed. The decoders return a new Config, so start-up code has to assign the
// result here before anything reads it.
Config CONFIG;
TaskParas TASK_PARAS;

namespace {

using utils::Status;

// The node under `key`: exact match, or, when `fold` is set, the first key equal without
// regard to case (an exact match wins).
const toml::node* Find(const toml::table& t, std::string_view key, bool fold = false) {
  if (auto* n = t.get(key)) return n;
  if (!fold) return nullptr;
  // toml++ keeps a table sorted by key, so "first" means sort order and not file order: with both
  // "SCALE" and "Scale" present and no "scale", "SCALE" is taken.
  for (auto&& [k, v] : t)
    if (utils::EqualFold(k.str(), key)) return &v;
  return nullptr;
}

std::string Where(std::string_view path, const toml::node& n) {
  std::ostringstream os;
  os << path;
  const auto& src = n.source();
  if (src.begin.line) os << " (line " << src.begin.line << ")";
  return os.str();
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

Status WrongType(std::string_view path, const toml::node& n, std::string_view want) {
  return Status::Errorf("toml: {}: cannot decode a TOML {} into {}", Where(path, n), TypeName(n), want);
}

// A missing key is success and leaves `out` as it was. `path` is used only for the error text and
// does not take part in the lookup.
Status GetString(const toml::table& t, std::string_view key, std::string_view path,
                 std::string& out, bool fold = false) {
  const toml::node* n = Find(t, key, fold);
  if (!n) return {};
  if (auto v = n->value_exact<std::string>()) {
    out = *v;
    return {};
  }
  return WrongType(path, *n, "a string");
}

Status GetBool(const toml::table& t, std::string_view key, std::string_view path, bool& out) {
  const toml::node* n = Find(t, key);
  if (!n) return {};
  if (auto v = n->value_exact<bool>()) {
    out = *v;
    return {};
  }
  return WrongType(path, *n, "a boolean");
}

Status GetInt(const toml::table& t, std::string_view key, std::string_view path, int64_t& out) {
  const toml::node* n = Find(t, key);
  if (!n) return {};
  // value_exact does no conversion, so 80.0 or "80" is refused here, where the looser value()
  // would turn 80.0 into 80.
  if (auto v = n->value_exact<int64_t>()) {
    out = *v;
    return {};
  }
  return WrongType(path, *n, "an integer");
}

Status GetUint(const toml::table& t, std::string_view key, std::string_view path, uint64_t& out) {
  const toml::node* n = Find(t, key);
  if (!n) return {};
  if (auto v = n->value_exact<int64_t>()) {
    // TOML integers are signed 64-bit. Without this test the cast below would turn -1 into
    // 18446744073709551615.
    if (*v < 0) return Status::Errorf("toml: {}: {} is out of range for an unsigned integer", Where(path, *n), *v);
    out = static_cast<uint64_t>(*v);
    return {};
  }
  return WrongType(path, *n, "an unsigned integer");
}

// The sub-table `key` of `t`, or nullptr when absent; a non-table value is an error.
utils::Result<const toml::table*> GetTable(const toml::table& t, std::string_view key,
                                           std::string_view path, bool fold = false) {
  const toml::node* n = Find(t, key, fold);
  // Absence is a success holding a null pointer, so callers make two checks: ok() for a wrong
  // type, then the pointer for presence.
  if (!n) return static_cast<const toml::table*>(nullptr);
  if (auto* tt = n->as_table()) return tt;
  return WrongType(path, *n, "a table");
}

// Returns from the enclosing function on the first failure. The do/while makes it a single
// statement, and `st_` has its own scope, so the macro can be used repeatedly in one block.
#define BRELLMOX_TRY(expr)          \
  do {                              \
    Status st_ = (expr);            \
    if (!st_.ok()) return st_;      \
  } while (0)

}  // namespace

utils::Result<Config> DecodeText(std::string_view text) {
  toml::table root;
  try {
    // Malformed TOML, a duplicate key included, throws here, and the handler turns it into a
    // Status so that no parse error escapes as an exception.
    root = toml::parse(text);
  } catch (const toml::parse_error& err) {
    return Status::Errorf("toml: line {}: {}", err.source().begin.line, err.description());
  }
  Config c;

  auto server = GetTable(root, "server", "server");
  if (!server.ok()) return server.status();
  if (const toml::table* s = *server) {
    BRELLMOX_TRY(GetInt(*s, "port", "server.port", c.Server.Port));
    BRELLMOX_TRY(GetBool(*s, "debug", "server.debug", c.Server.Debug));
    BRELLMOX_TRY(GetString(*s, "work_dir", "server.work_dir", c.Server.WorkDir));
  }

  auto ff = GetTable(root, "ffmpeg", "ffmpeg");
  if (!ff.ok()) return ff.status();
  if (const toml::table* f = *ff) {
    // Only this key and "scale" below are matched without regard to case, so
    // [ffmpeg.Conversions.hd] is accepted while [FFmpeg.conversions.hd] is ignored.
    auto conv = GetTable(*f, "conversions", "ffmpeg.conversions", /*fold=*/true);
    if (!conv.ok()) return conv.status();
    if (const toml::table* cs = *conv) {
      for (auto&& [name, node] : *cs) {
        std::string path = "ffmpeg.conversions." + std::string(name.str());
        const toml::table* ct = node.as_table();
        // The entries have names chosen by the user, so the type is checked on the node directly
        // and not through GetTable. hd = "x" is reported under the path "ffmpeg.conversions.hd".
        if (!ct) return WrongType(path, node, "a table");
        FfmpegConversion fc;
        BRELLMOX_TRY(GetString(*ct, "scale", path + ".scale", fc.Scale, /*fold=*/true));
        BRELLMOX_TRY(GetUint(*ct, "video_kilobit_rate", path + ".video_kilobit_rate", fc.VideoKilobitRate));
        BRELLMOX_TRY(GetUint(*ct, "audio_kilobit_rate", path + ".audio_kilobit_rate", fc.AudioKilobitRate));
        // The name keeps its case, so "hd" and "HD" are two separate conversions.
        c.Ffmpeg.Conversions[std::string(name.str())] = fc;
      }
    }
  }

  auto paras = GetTable(root, "ffmpegparas", "ffmpegparas");
  if (!paras.ok()) return paras.status();
  if (const toml::table* p = *paras) {
    auto& fp = c.Ffmpegparas;
    BRELLMOX_TRY(GetString(*p, "audio_codec", "ffmpegparas.audio_codec", fp.AudioCodec));
    BRELLMOX_TRY(GetInt(*p, "reserved_threads", "ffmpegparas.reserved_threads", fp.ReservedThreads));
    BRELLMOX_TRY(GetInt(*p, "max_ffmpeg_tasks", "ffmpegparas.max_ffmpeg_tasks", fp.MaxFFmpegTasks));
    BRELLMOX_TRY(GetInt(*p, "screenshot_interval", "ffmpegparas.screenshot_interval", fp.ScreenshotInterval));
    BRELLMOX_TRY(GetBool(*p, "use_gpu", "ffmpegparas.use_gpu", fp.UseGPU));
  }

  auto hls = GetTable(root, "hlsconfig", "hlsconfig");
  if (!hls.ok()) return hls.status();
  if (const toml::table* h = *hls) {
    BRELLMOX_TRY(GetBool(*h, "hls_on", "hlsconfig.hls_on", c.HlsConfig.HLSOn));
    BRELLMOX_TRY(GetString(*h, "hls_location", "hlsconfig.hls_location", c.HlsConfig.HLSLocation));
  }

  auto trans = GetTable(root, "transserverconfig", "transserverconfig");
  if (!trans.ok()) return trans.status();
  if (const toml::table* t = *trans) {
    BRELLMOX_TRY(GetBool(*t, "trans_server_on", "transserverconfig.trans_server_on",
                         c.TransConfig.TransServerOn));
  }
  return c;
}

// An empty file is not an error: it yields empty text, which decodes to a Config of zero values. A
// file that cannot be opened fails with its path and the system's reason.
utils::Result<Config> DecodeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Errorf("read {}: {}", path, std::strerror(errno));
  return DecodeText(ss.str());
}

}  // namespace configs
