/*
 * Maps the name of an HLS set to its sub-folder and supplies the path helpers used around it.
 * CalHLSSecondaryPath strips known endings and hands the rest to CalHLSSubDir, so the prefix,
 * playlist, tar and MP4 names of one set lead to the same folder. JoinPath works on text alone and
 * never looks at the disk, while the two Check functions ask the file system.
 */
#include "brellmox/ffmpeg/hls.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "brellmox/configs/configs.h"

namespace ffmpeg {

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

uint32_t FNV1aHashCode(std::string_view text) {
  uint32_t h = 2166136261u;
  // Bytes are taken as unsigned, so UTF-8 bytes above 127 are not sign-extended; the
  // multiplication wraps at 32 bits.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string CalHLSSubDir(std::string_view name) {
  // A hash ending in 042 gives "s1042"; changing this rule would move sets that are already
  // stored.
  return fmt::format("s{}", FNV1aHashCode(name) % 1000 + 1000);
}

std::string CalHLSSecondaryPath(std::string_view name) {
  // The order matters: "P.mp4.m3u8" shrinks to "P", but "P.m3u8.mp4" only to "P.m3u8".
  for (std::string_view suffix : {".m3u8", "_hls.tar", ".mp4"})
    if (HasSuffix(name, suffix)) name.remove_suffix(suffix.size());
  return CalHLSSubDir(name);
}

bool CheckTarFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::string base = BaseName(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  // Only the last extension counts: "x.TAR" passes, "x.tar.gz" does not.
  std::string ext = base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tar";
}

bool CheckHLSPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  if (dir.empty())
    joined = std::string(name);
  else if (name.empty())
    joined = std::string(dir);
  else
    joined = std::string(dir) + "/" + std::string(name);
  if (joined.empty()) return "";
  bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // "a/../../b" becomes "../b", whereas a rooted path cannot climb above "/", so "/../b" becomes
    // "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // The size test keeps "/" whole instead of cutting it to nothing.
  if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
  return path.empty() ? "." : std::string(path);
}

std::string getAbsPath(std::string_view name) {
  return JoinPath(configs::CONFIG.Server.WorkDir, name);
}

}  // namespace ffmpeg
