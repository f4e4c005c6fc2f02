/*
 * Packs files and folder trees into an uncompressed zip with libarchive, and unpacks zips with
 * libzip. For packing, Compress opens the output and hands each source path to AddItem, which
 * recurses through folders and passes regular files to AddFile; they share one ArchiveWriter,
 * whose entries are written strictly one after another. For unpacking, DeCompress runs each entry
 * name through EntryStaysInside before it creates anything for that entry. Both directions stop at
 * the first error and return it as a Status, leaving on disk what was already written.
 */
#include "utils/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "utils/files.h"

namespace utils {

namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument so that a caller can save errno before cleanup calls
// overwrite it.
Status Errno(std::string_view op, const std::string& path, int err) {
  return Status::Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string BaseName(const std::string& path) {
  // Trailing slashes go first, so "a/b//" gives "b" rather than an empty name. A lone "/" is kept
  // by the loop and gives "".
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Owns the libarchive handle and frees it on scope exit; a null handle is allowed there, but Err
// needs a live one.
struct ArchiveWriter {
  struct archive* a = nullptr;
  ~ArchiveWriter() {
    if (a) archive_write_free(a);
  }
  Status Err(std::string_view what) const {
    const char* m = archive_error_string(a);
    return Status::Errorf("zip: {}: {}", what, m ? m : "unknown error");
  }
};

// One stored entry named `name` with the content of the file at `path`.
Status AddFile(ArchiveWriter& w, const std::string& path, const struct stat& st,
               const std::string& name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(archive_entry_new(),
                                                                          archive_entry_free);
  archive_entry_copy_stat(e.get(), &st);  // size, modification time, mode
  archive_entry_set_pathname_utf8(e.get(), name.c_str());
  Status result;
  if (archive_write_header(w.a, e.get()) != ARCHIVE_OK) {
    result = w.Err("write header of " + name);
  } else {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Errno("read", path, errno);
        break;
      }
      if (n == 0) break;
      // A short count is treated as a failure, not retried.
      if (archive_write_data(w.a, buf, size_t(n)) != n) {
        result = w.Err("write " + name);
        break;
      }
    }
    if (result.ok() && archive_write_finish_entry(w.a) != ARCHIVE_OK)
      result = w.Err("finish " + name);
  }
  ::close(fd);
  return result;
}

// The entry name grows with the recursion: "/data/docs" with prefix "" becomes "/docs", and its
// child a.txt becomes "/docs/a.txt". Folders get no entry of their own, so an empty one leaves no
// trace in the archive. stat follows symbolic links, so a link is stored as the content of its
// target.
Status AddItem(ArchiveWriter& w, const std::string& path, const std::string& prefix) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path, errno);
  const std::string name = prefix + "/" + BaseName(path);
  if (S_ISREG(st.st_mode)) return AddFile(w, path, st, name);
  if (!S_ISDIR(st.st_mode)) return Status::Errorf("zip: {} is not a file or a folder", path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Errno("open", path, errno);
  // Names are collected first so that the folder handle is closed before recursing; otherwise each
  // nesting level would hold a descriptor open.
  std::vector<std::string> children;  // in the order the file system lists them
  // readdir returns null both at the end and on error; only errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (struct dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    children.emplace_back(d->d_name);
  }
  // Saved before closedir can change it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Errno("readdir", path, err);
  for (const std::string& c : children) {
    std::string child = path;
    if (child.empty() || child.back() != '/') child += '/';
    child += c;
    if (Status s = AddItem(w, child, name); !s.ok()) return s;
  }
  return OkStatus();
}

// Path components of a normalised path, without "" and ".".
std::vector<fs::path> Components(const fs::path& p) {
  std::vector<fs::path> out;
  // relative_path drops the root, so callers must compare roots themselves. A trailing slash
  // yields an empty last component: "out/" gives just "out".
  for (const fs::path& c : p.relative_path()) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Status Compress(const std::vector<std::string>& files, const std::string& dest) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open", dest, errno);
  Status result;
  {
    // The inner scope destroys the writer before the descriptor is closed, since freeing it may
    // still write to fd.
    ArchiveWriter w;
    w.a = archive_write_new();
    if (!w.a || archive_write_set_format_zip(w.a) != ARCHIVE_OK ||
        archive_write_set_format_option(w.a, "zip", "compression", "store") != ARCHIVE_OK ||
        archive_write_set_format_option(w.a, "zip", "hdrcharset", "UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(w.a, 4096) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
        archive_write_open_fd(w.a, fd) != ARCHIVE_OK) {
      result = w.a ? w.Err("open " + dest) : Status::Error("zip: out of memory");
    } else {
      for (const std::string& f : files) {
        result = AddItem(w, f, "");
        if (!result.ok()) break;
      }
      // Finish the archive even after a failure, so the entries before it stay readable.
      if (archive_write_close(w.a) != ARCHIVE_OK && result.ok()) result = w.Err("finish " + dest);
    }
  }
  // close can report a delayed write error, which counts only if nothing failed earlier.
  if (::close(fd) != 0 && result.ok()) result = Errno("close", dest, errno);
  return result;
}

// Purely textual check on dest + name, joined without a separator exactly as DeCompress does. With
// dest "/out/", "a/../b" becomes "/out/b" and passes, while "../etc/x" becomes "/etc/x" and fails.
// With dest "out", the name "x" gives "outx" and is refused, so either dest must end in a slash or
// the name must start with one.
bool EntryStaysInside(const std::string& dest, const std::string& name) {
  const fs::path d = fs::path(dest.empty() ? std::string(".") : dest).lexically_normal();
  const fs::path t = fs::path(dest + name).lexically_normal();
  // Needed because Components ignores the root: an empty dest with the name "/etc/x" is refused
  // here.
  if (d.root_path() != t.root_path()) return false;
  const auto dc = Components(d);
  const auto tc = Components(t);
  if (tc.size() < dc.size()) return false;
  for (size_t i = 0; i < dc.size(); ++i)
    if (dc[i] != tc[i]) return false;
  // A normal form keeps ".." only in front: one more than dest has climbs out of it.
  for (size_t i = dc.size(); i < tc.size(); ++i)
    if (tc[i] == "..") return false;
  return true;
}

Status DeCompress(const std::string& zipFile, const std::string& dest) {
  int zerr = 0;
  zip_t* z = zip_open(zipFile.c_str(), ZIP_RDONLY, &zerr);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Status s = Status::Errorf("zip: open {}: {}", zipFile, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return s;
  }
  // Releases the archive on every return path without writing changes back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { zip_discard(p); });
  const zip_int64_t n = zip_get_num_entries(z, 0);
  std::vector<char> buf(64 * 1024);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!raw) return Status::Errorf("zip: entry {}: {}", i, zip_strerror(z));
    const std::string name = raw;
    if (!EntryStaysInside(dest, name))
      return Status::Errorf("zip: illegal file path: {}", name);
    const std::string target = dest + name;
    // Parent folders are created on demand, so entries may come in any order.
    if (Status s = MkdirAll(GetParentDirectory(target), 0755); !s.ok()) return s;
    zip_file_t* zf = zip_fopen_index(z, zip_uint64_t(i), 0);
    if (!zf) return Status::Errorf("zip: open entry {}: {}", name, zip_strerror(z));
    std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> zfGuard(zf, [](zip_file_t* f) { zip_fclose(f); });
    // An existing file is truncated, so of two entries with the same target the later one wins.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Errno("open", target, errno);
    Status result;
    for (;;) {
      zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
      if (got < 0) {
        result = Status::Errorf("zip: read entry {}: {}", name, zip_file_strerror(zf));
        break;
      }
      if (got == 0) break;
      const char* p = buf.data();
      size_t left = size_t(got);
      // write may accept only part of the buffer; p and left advance until the whole chunk is out.
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          result = Errno("write", target, errno);
          break;
        }
        p += w;
        left -= size_t(w);
      }
      if (!result.ok()) break;
    }
    if (::close(fd) != 0 && result.ok()) result = Errno("close", target, errno);
    if (!result.ok()) return result;
  }
  return OkStatus();
}

}  // namespace utils
