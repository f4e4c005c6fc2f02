/*
 * Serves the HLS routes: two handlers bring a set into the configured HLS location, from a pushed
 * tar or from an MP4 upload, and two others remove a set or report whether it is complete. A set
 * is found by its name alone: the name selects a sub-folder through CalHLSSecondaryPath, and the
 * files in it that begin with the name belong to the set. The handlers capture nothing and read
 * the configuration at each request. They answer failures to the client themselves and return a
 * default Status.
 */
#include "brellmox/hlsroutes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "brellmox/ffmpeg/converter.h"
#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/tar.h"
#include "brellmox/kvlog/kvlog.h"

namespace brellmox {

using utils::Result;
using utils::Status;

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Creates a uniquely named folder under parent. mkdtemp replaces the six X's in place, so it needs
// a writable, NUL-terminated copy, and that copy holds the final path afterwards.
Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = ffmpeg::JoinPath(parent, prefix + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Status::Errorf("mkdir {}: {}", tmpl, std::strerror(errno));
  return std::string(buf.data());
}

// Removes a path (a folder with everything in it) when it leaves scope.
struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// The set's files in its sub-folder, names beginning with `name` (compared character for
// character), in ascending order. A missing sub-folder holds no files.
std::vector<std::string> SetFiles(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || !ffmpeg::HasPrefix(n, name)) continue;
    struct stat st {};
    // lstat does not follow links, so a link to a folder is listed as a file of the set and only
    // real folders are left out. A name whose lstat fails is listed too.
    if (::lstat(ffmpeg::JoinPath(folder, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A set name as both routes take it: at least 24 characters once trimmed, no separator.
bool GoodSetName(const std::string& name) {
  // Only the length check uses the trimmed name; callers go on with the name as given. SetFiles
  // matches by prefix, so a very short name would select the files of many sets.
  return Trim(name).size() >= 24 && name.find_first_of("/\\") == std::string::npos && !HasNul(name);
}

}  // namespace

// A name that ends in a separator gives an empty string, which the suffix checks of the upload
// routes then refuse.
std::string UploadName(const std::string& filename) {
  auto sep = filename.find_last_of("/\\");
  return sep == std::string::npos ? filename : filename.substr(sep + 1);
}

HandlerFunc PushHLSTar() {
  return [](web::Context& c) -> Status {
    (void)c.ParseMultipartForm();
    const web::FormFile* in = c.FormFile("input");
    if (!in || in->path.empty() || in->size == 0) {
      ReplyText(c, 400, "error parsing input file.");
      return {};
    }
    std::string name = UploadName(in->filename);
    if (!ffmpeg::HasSuffix(name, "_hls.tar") || HasNul(name)) {
      ReplyText(c, 400, "bad input file type, must be a HLS tar file.");
      return {};
    }
    if (name == "_hls.tar") {  // no prefix: every file would belong to the set
      ReplyText(c, 400, "bad HLS name, must not be empty.");
      return {};
    }
    // JoinPath resolves the "..", so "/w/up" gives "/w", the folder that holds the upload. Staying
    // there keeps the rename below within one file system, which rename requires.
    std::string parent = ffmpeg::JoinPath(in->path, "..");
    auto dir = MakeTempDir(parent, "tmp_dir_");
    if (!dir.ok()) {
      ReplyText(c, 500, dir.message());
      return {};
    }
    // Must exist before the rename, so that each later return removes the folder together with the
    // tar moved into it.
    RemoveTree cleanup{*dir};
    std::string tar = ffmpeg::JoinPath(*dir, name);
    if (::rename(in->path.c_str(), tar.c_str()) != 0) {
      ReplyText(c, 500, fmt::format("rename {} {}: {}", in->path, tar, std::strerror(errno)));
      return {};
    }
    Status st = ffmpeg::PushHLSToLocal(configs::CONFIG.HlsConfig.HLSLocation, tar);
    if (!st.ok()) {
      ReplyText(c, 500, st.message());
      return {};
    }
    // The 8 is the length of "_hls.tar": "abc_hls.tar" has 11 characters, so 3 remain and the
    // playlist is "abc.m3u8".
    std::string prefix = name.substr(0, name.size() - 8);
    ReplyJSON(c, 200, PushReply{prefix + ".m3u8", ffmpeg::CalHLSSecondaryPath(name)});
    return {};
  };
}

HandlerFunc TranscodeToHLS(const Conversions&) {
  return [](web::Context& c) -> Status {
    (void)c.ParseMultipartForm();
    // Stays at 5 when the field is missing or blank; a value that is given but outside 1 to 300 is
    // refused, not clamped.
    int64_t hlsTime = 5;
    std::string v = c.FormValue("hlsTime");
    if (!Trim(v).empty()) {
      auto t = ParseBounded(v, 1, 300);
      if (!t) {
        ReplyText(c, 400, "bad hls time, must be in [1, 300].");
        return {};
      }
      hlsTime = *t;
    }
    const web::FormFile* in = c.FormFile("input");
    if (!in || in->path.empty() || in->size == 0) {
      ReplyText(c, 400, "Error parsing input file.");
      return {};
    }
    std::string name = UploadName(in->filename);
    if (!ffmpeg::HasSuffix(name, ".mp4") || HasNul(name)) {
      ReplyText(c, 400, "bad input file type, must be a mp4 file.");
      return {};
    }
    std::string prefix = name.substr(0, name.size() - 4);
    if (prefix.empty()) {
      ReplyText(c, 400, "bad HLS name, must not be empty.");
      return {};
    }
    // Each upload cuts its set in a folder of its own, so uploads whose names share a
    // beginning ("ab.mp4", "abc.mp4") never pack each other's segments.
    auto scratch = MakeTempDir(configs::CONFIG.Server.WorkDir, "hls_trans_");
    if (!scratch.ok()) {
      ReplyText(c, 500, scratch.message());
      return {};
    }
    // The scratch folder is the working folder of the Segmenter, so it has to outlive Segment();
    // it is removed when the handler returns, also after a failure.
    RemoveTree cleanup{*scratch};
    ffmpeg::Segmenter s;
    s.inputFilename = in->path;
    s.keepVideo = false;
    s.withPush = true;
    s.pushAddress = configs::CONFIG.HlsConfig.HLSLocation;
    s.hlsTime = hlsTime;
    s.outputFilenamePrefix = prefix;
    s.workDir = *scratch;
    Status st = s.Segment();
    if (!st.ok()) {
      ReplyText(c, 500, st.message());
      return {};
    }
    ReplyJSON(c, 200, PushReply{prefix + ".m3u8", ffmpeg::CalHLSSecondaryPath(prefix)});
    return {};
  };
}

HandlerFunc RemoveHLS() {
  return [](web::Context& c) -> Status {
    (void)c.ParseForm();
    std::string name = c.FormValue("name");
    if (!GoodSetName(name)) {
      ReplyText(c, 400, "missing HLS name");
      return {};
    }
    std::string folder =
        ffmpeg::JoinPath(configs::CONFIG.HlsConfig.HLSLocation, ffmpeg::CalHLSSecondaryPath(name));
    RemoveReply r;
    // A set that does not exist gives an empty list, so removing it again still answers 200.
    r.ToDelete = SetFiles(folder, name);
    // The playlist goes first, so clients stop finding the set before its segments vanish.
    std::vector<std::string> order = r.ToDelete;
    auto pl = std::find_if(order.begin(), order.end(),
                           [](const std::string& n) { return ffmpeg::HasSuffix(n, ".m3u8"); });
    // The swap works on a copy, so to_delete keeps its sorted order. For example, a-1.ts, a.m3u8,
    // a1.ts is deleted as a.m3u8, a-1.ts, a1.ts.
    if (pl != order.end()) std::iter_swap(order.begin(), pl);
    for (const auto& n : order) {
      std::string p = ffmpeg::JoinPath(folder, n);
      // The first failure ends the removal. The reply then shows the full plan in to_delete and
      // only the files already gone in deleted.
      if (::unlink(p.c_str()) != 0) {
        kvlog::Error(fmt::format("remove {}: {}", p, std::strerror(errno)));
        ReplyJSON(c, 500, r);
        return {};
      }
      r.Deleted.push_back(n);
    }
    ReplyJSON(c, 200, r);
    return {};
  };
}

HandlerFunc CheckHLSPush() {
  return [](web::Context& c) -> Status {
    (void)c.ParseForm();
    std::string name = c.FormValue("name");
    if (!GoodSetName(name)) {
      ReplyText(c, 400, "bad HLS name");
      return {};
    }
    std::string folder =
        ffmpeg::JoinPath(configs::CONFIG.HlsConfig.HLSLocation, ffmpeg::CalHLSSecondaryPath(name));
    std::set<std::string> segments;
    std::string playlist;
    for (const auto& n : SetFiles(folder, name)) {
      if (ffmpeg::HasSuffix(n, ".ts")) segments.insert(n);
      if (ffmpeg::HasSuffix(n, ".m3u8")) playlist = n;
    }
    IsPushedRet r;
    if (playlist.empty()) {
      r.MissingM3U8 = true;
      ReplyJSON(c, 200, r);
      return {};
    }
    std::string path = ffmpeg::JoinPath(folder, playlist);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      ReplyText(c, 500, fmt::format("open {}: {}", path, std::strerror(errno)));
      return {};
    }
    // Reached only once the playlist is open; the reply for a missing playlist leaves this list in
    // its initial state.
    r.MissingFiles.SetEmpty();
    std::string line;
    while (std::getline(in, line)) {
      // Tag and comment lines start with '#'. Other lines lose a trailing carriage return, since
      // "a1.ts\r" would match neither the suffix nor a file name.
      if (!line.empty() && line[0] == '#') continue;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (ffmpeg::HasSuffix(line, ".ts") && !segments.count(line)) r.MissingFiles.push_back(line);
    }
    // Reaching the end of the file also stops getline, but only a real read error sets bad().
    // Without this check a half-read playlist could pass as complete.
    if (in.bad()) {
      ReplyText(c, 500, fmt::format("read {}: {}", path, std::strerror(errno)));
      return {};
    }
    r.HasPushed = r.MissingFiles.empty();
    ReplyJSON(c, 200, r);
    return {};
  };
}

}  // namespace brellmox
