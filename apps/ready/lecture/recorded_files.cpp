/*
 * Turns a path named by a submission into an open file, provided it passes the checks. Folders and
 * paths both go through realpath, so they are compared as absolute names without links or "..".
 * The folder list is shared under mu, is built on first use or by the setter, and is handed out as
 * a copy. OpenRecordedFile opens the resolved name, not the one it was given.
 */
#include "apps/ready/lecture/recorded_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace lecture {

namespace {

std::mutex mu;
std::optional<std::vector<std::string>> roots;  // guarded by mu

// On failure errno still holds realpath's reason, which CheckRecordedFile puts in its message.
std::optional<std::string> Resolve(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::vector<std::string> ResolveAll(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& r : in) {
    if (r.empty()) continue;
    if (auto x = Resolve(r)) out.push_back(*x);
  }
  return out;
}

// The slash test keeps sibling names apart: root "/rec" accepts "/rec/a.mp4" but not
// "/recent/a.mp4", whose character at index 4 is "e". "/" needs its own case because it already
// ends in the slash.
bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::vector<std::string> RecordedFileRoots() {
  std::lock_guard<std::mutex> l(mu);
  if (!roots) {
    std::vector<std::string> list;
    if (const char* env = std::getenv("ZORV_LECTURE_FILE_ROOTS")) {
      std::string s = env;
      size_t start = 0;
      // "/a::/b" yields "/a", "" and "/b"; ResolveAll drops the empty one. The last piece sets
      // start to size + 1, which ends the loop.
      while (start <= s.size()) {
        size_t end = s.find(':', start);
        if (end == std::string::npos) end = s.size();
        list.push_back(s.substr(start, end - start));
        start = end + 1;
      }
    }
    roots = ResolveAll(list);
  }
  return *roots;
}

void SetRecordedFileRoots(std::vector<std::string> r) {
  std::lock_guard<std::mutex> l(mu);
  roots = ResolveAll(r);
}

utils::Result<std::string> CheckRecordedFile(const std::string& path) {
  // A NUL inside the string would cut the name short in the C calls below, so a different path
  // would be checked.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return utils::Status::Errorf("recorded file \"{}\": empty or invalid path", path);
  }
  auto real = Resolve(path);
  if (!real) return utils::Status::Errorf("recorded file \"{}\": {}", path, std::strerror(errno));
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) {
    return utils::Status::Errorf("recorded file \"{}\": {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return utils::Status::Errorf("recorded file \"{}\": not a regular file", path);
  auto rs = RecordedFileRoots();
  if (!rs.empty()) {
    bool ok = false;
    for (const auto& r : rs) ok = ok || Inside(*real, r);
    if (!ok) return utils::Status::Errorf("recorded file \"{}\": outside the recording folders", path);
  }
  return *real;
}

utils::Result<std::unique_ptr<utils::File>> OpenRecordedFile(const std::string& path) {
  auto real = CheckRecordedFile(path);
  if (!real.ok()) return real.status();
  auto f = utils::File::Open(*real);
  if (!f.ok()) return f.status();
  struct stat st {};
  // Asks the open descriptor, because the name may lead to something else by the time it is
  // opened.
  if (::fstat((*f)->Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return utils::Status::Errorf("recorded file \"{}\": not a regular file", path);
  }
  return f;
}

}  // namespace lecture
