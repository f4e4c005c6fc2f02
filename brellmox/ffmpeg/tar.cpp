/*
 * Packs matching files of a folder into one tar and unpacks an HLS tar into the sub-folder of its
 * set. Packing lists the folder, streams each file through addFile, and removes the originals only
 * after the tar is synced and closed. Unpacking runs on its own thread, writes segments to
 * temporary files and holds the playlist in memory, then renames everything into place, playlist
 * last. The list of temporary paths is shared between that thread and PushHLSToLocal, which uses
 * it to clean up after a failure.
 */
#include "brellmox/ffmpeg/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "brellmox/ffmpeg/hls.h"
#include "brellmox/kvlog/kvlog.h"

namespace ffmpeg {

using utils::Result;
using utils::Status;

namespace {

// The default argument reads errno at each call, so call this straight after the failing system
// call, before another one can overwrite it.
Status Errno(std::string_view what, const std::string& path, int err = errno) {
  return Status::Errorf("{} {}: {}", what, path, std::strerror(err));
}

Status ArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return Status::Errorf("{}: {}", what, msg ? msg : "archive error");
}

// Closes a descriptor when it leaves scope unless released.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor to the caller, so the destructor does not close it a second time.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// A single write may take only part of the data, so this loops until all n bytes are out; an
// interrupted call is repeated.
Status WriteFull(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Errno("open", dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the order of the tar entries repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool FileMatch::Matches(std::string_view name) const {
  // The length test stops head and tail from sharing characters: head "ab" and tail "bc" do not
  // match "abc".
  if (!anyMiddle) return name.size() == head.size() + tail.size() && HasPrefix(name, head) && HasSuffix(name, tail);
  return name.size() >= head.size() + tail.size() && HasPrefix(name, head) && HasSuffix(name, tail);
}

Status addFile(struct archive* tw, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno("stat", path);
  // Returns before a header is written, so a folder leaves no trace in the tar.
  if (S_ISDIR(st.st_mode)) return {};

  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        &archive_entry_free);
  archive_entry_set_pathname(entry.get(), BaseName(path).c_str());
  // The header fixes the entry's size before any data follows, so the loop below must deliver
  // exactly that many bytes. A file that grows meanwhile is cut at this size, and one that shrinks
  // fails the call.
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
  if (archive_write_header(tw, entry.get()) != ARCHIVE_OK)
    return ArchiveError(tw, "write tar header for " + path);

  std::vector<char> buf(1 << 16);
  int64_t left = st.st_size;
  while (left > 0) {
    // With full reads, a file of 150000 bytes goes out as 65536, 65536 and 18928 bytes.
    ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path);
    }
    if (n == 0) return Status::Errorf("read {}: file shrank while it was packed", path);
    if (archive_write_data(tw, buf.data(), static_cast<size_t>(n)) != n)
      return ArchiveError(tw, "write tar data for " + path);
    left -= n;
  }
  return {};
}

Result<std::string> tarFiles(const std::string& dir, const std::vector<FileMatch>& patterns,
                             const std::string& postfix, bool keepOriginal,
                             const std::string& prefix) {
  // The folder is listed before the tar is created, so a newly made tar cannot end up in its own
  // file list.
  auto names = ListDir(dir);
  if (!names.ok()) return names.status();
  std::vector<std::string> files;
  for (const auto& p : patterns)
    for (const auto& n : *names)
      if (p.Matches(n)) files.push_back(JoinPath(dir, n));

  // Folder "/w", prefix "P" and postfix "hls" give "/w/P_hls.tar".
  std::string tarPath = JoinPath(dir, prefix) + "_" + postfix + ".tar";
  int fd = ::open(tarPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("create", tarPath);
  // Declared before the archive handle and therefore destroyed after it: on an early return the
  // handle is freed while its descriptor is still open.
  Fd guard(fd);

  std::unique_ptr<struct archive, decltype(&archive_write_free)> tw(archive_write_new(),
                                                                      &archive_write_free);
  // ustar headers; a longer name travels in a pax extended header.
  if (archive_write_set_format_pax_restricted(tw.get()) != ARCHIVE_OK ||
      archive_write_open_fd(tw.get(), fd) != ARCHIVE_OK)
    return ArchiveError(tw.get(), "open tar " + tarPath);

  for (const auto& f : files) {
    Status st = addFile(tw.get(), f);
    if (!st.ok()) return st;
  }
  if (archive_write_close(tw.get()) != ARCHIVE_OK)
    return ArchiveError(tw.get(), "finish tar " + tarPath);
  // The tar has to reach the disk before the originals are removed below; any error up to the
  // close returns with the originals untouched.
  if (::fsync(fd) != 0) return Errno("sync", tarPath);
  // The descriptor is released first so that close runs once and its result can be reported.
  if (::close(guard.release()) != 0) return Errno("close", tarPath);

  // A file that cannot be removed is only logged, since the tar is already complete and the call
  // still succeeds.
  if (!keepOriginal) {
    for (const auto& f : files)  // folders were never packed and stay (EISDIR)
      if (::unlink(f.c_str()) != 0 && errno != EISDIR) kvlog::Error(Errno("remove", f).message());
  }
  return tarPath;
}

namespace {

struct Unpacked {
  std::string finalPath;
  std::string tempPath;
};

// A new empty file beside `finalPath` with a name no set begins with while it is written.
Result<std::pair<int, std::string>> CreateTemp(const std::string& folder) {
  // The temporary file lives in the destination folder, so the later rename stays within one file
  // system. mkostemp overwrites the X characters in place, hence the writable, null-terminated
  // copy.
  std::string tmpl = JoinPath(folder, ".unpack_XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Errno("create temporary file in", folder);
  std::string path(buf.data());
  // mkostemp gives access to the owner alone; 0644 lets other accounts read the finished file.
  if (::fchmod(fd, 0644) != 0) {
    // The status is built before the clean-up calls, which could change errno.
    Status st = Errno("chmod", path);
    ::close(fd);
    ::unlink(path.c_str());
    return st;
  }
  return std::make_pair(fd, path);
}

// The unpacking task: reads the archive, writes every file under a temporary name (each one
// recorded in `created` at once) and renames them into place at the end.
Status Unpack(const std::string& folder, const std::string& tarPath,
              std::vector<std::string>& created) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> tr(archive_read_new(),
                                                                     &archive_read_free);
  // Only the plain tar format is enabled, with no decompression filter.
  archive_read_support_format_tar(tr.get());
  if (archive_read_open_filename(tr.get(), tarPath.c_str(), 1 << 16) != ARCHIVE_OK)
    return ArchiveError(tr.get(), "open " + tarPath);

  std::string base = BaseName(tarPath);
  // "_hls.tar" has 8 characters, so "job3_hls.tar" gives "job3"; a name without that ending is
  // used whole as the prefix.
  std::string prefix = HasSuffix(base, "_hls.tar") ? base.substr(0, base.size() - 8) : base;
  // Every entry name begins with an empty prefix, so the check on the entries would no longer hold
  // anything back.
  if (prefix.empty()) return Status::Errorf("empty HLS prefix in tar file {}", tarPath);
  // This folder must already exist; it is not created here, and CreateTemp fails without it.
  std::string target = JoinPath(folder, CalHLSSecondaryPath(prefix));

  std::map<std::string, std::string> segments;  // final name -> temporary path
  std::string playlistName;
  std::string playlist;
  std::vector<char> buf(1 << 16);

  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(tr.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(tr.get(), "read " + tarPath);
    // A hard link entry can carry the regular file type, so it is tested for separately.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    const char* cname = archive_entry_pathname(e);
    std::string name = cname ? cname : "";
    bool isPlaylist = HasSuffix(name, ".m3u8");
    if (!isPlaylist && !HasSuffix(name, ".ts")) continue;
    // The name becomes part of the destination path, so a separator could lead out of the target
    // folder. One bad segment or playlist name fails the whole tar, while entries with other
    // endings were skipped above.
    if (!HasPrefix(name, prefix) || name.find_first_of("/\\") != std::string::npos)
      return Status::Errorf("entry '{}' in tar does not match prefix '{}'", name, prefix);

    if (isPlaylist) {
      playlistName = name;
      // Dropping the earlier text lets a later playlist entry replace a previous one.
      playlist.clear();
      for (;;) {
        la_ssize_t n = archive_read_data(tr.get(), buf.data(), buf.size());
        if (n < 0) return ArchiveError(tr.get(), "read " + name + " in " + tarPath);
        if (n == 0) break;
        playlist.append(buf.data(), static_cast<size_t>(n));
      }
      continue;
    }

    auto tmp = CreateTemp(target);
    if (!tmp.ok()) return tmp.status();
    Fd out(tmp->first);
    // Recorded before any data is written, so a failure from here on still lets PushHLSToLocal
    // remove the file.
    created.push_back(tmp->second);
    for (;;) {
      la_ssize_t n = archive_read_data(tr.get(), buf.data(), buf.size());
      if (n < 0) return ArchiveError(tr.get(), "read " + name + " in " + tarPath);
      if (n == 0) break;
      Status st = WriteFull(out.fd, buf.data(), static_cast<size_t>(n), tmp->second);
      if (!st.ok()) return st;
    }
    if (::close(out.release()) != 0) return Errno("close", tmp->second);
    auto [it, fresh] = segments.emplace(name, tmp->second);
    if (!fresh) {  // a later entry of the same name replaces the earlier one
      ::unlink(it->second.c_str());
      it->second = tmp->second;
    }
  }

  // A set without a usable playlist is refused before the first rename, so nothing in the target
  // folder has been replaced yet.
  if (playlistName.empty() || playlist.empty())
    return Status::Errorf("bad .m3u8 found in the tar file {}", tarPath);
  auto tmp = CreateTemp(target);
  if (!tmp.ok()) return tmp.status();
  Fd out(tmp->first);
  created.push_back(tmp->second);
  Status st = WriteFull(out.fd, playlist.data(), playlist.size(), tmp->second);
  if (!st.ok()) return st;
  if (::close(out.release()) != 0) return Errno("close", tmp->second);

  // Segments first, then the playlist.
  for (const auto& [name, temp] : segments) {
    std::string dst = JoinPath(target, name);
    if (::rename(temp.c_str(), dst.c_str()) != 0) return Errno("rename to", dst);
  }
  std::string dst = JoinPath(target, playlistName);
  if (::rename(tmp->second.c_str(), dst.c_str()) != 0) return Errno("rename to", dst);
  return {};
}

}  // namespace

Status PushHLSToLocal(const std::string& folder, const std::string& tarPath) {
  std::promise<Status> result;
  std::future<Status> done = result.get_future();
  std::vector<std::string> created;
  std::thread task([&] { result.set_value(Unpack(folder, tarPath, created)); });
  // Waits for the result; the join then ends the thread before `created` is read, so the list
  // needs no lock.
  Status st = done.get();
  task.join();
  if (!st.ok())
    for (const auto& p : created) ::unlink(p.c_str());  // renamed ones are already gone
  return st;
}

}  // namespace ffmpeg
