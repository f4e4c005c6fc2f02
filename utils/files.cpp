/*
 * Wraps POSIX file calls so that a failing call comes back as a Status with the operation, the
 * path and the system's error text, except in the two synced writers, which return a plain bool.
 * Byte sources share the Reader contract, where a read of 0 bytes ends the stream; ReadAll and the
 * copying WriteFile pull from a Reader in a loop until then. WriteFile writes through a descriptor
 * of its own, closes it and hands back a new File for reading. Reads and writes interrupted by a
 * signal are repeated.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace utils {

namespace {

// The error number is a parameter, so a caller can save errno before another system call
// overwrites it, as MkdirAll does.
Status Errno(std::string_view op, const std::string& path, int err) {
  return Status::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Writes all of `data`, retrying short writes.
Status WriteAllFd(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path, errno);
    }
    // Pointer and count move together: if 4 of 10 bytes were accepted, the next round writes the
    // remaining 6 from data + 4.
    data += w;
    n -= size_t(w);
  }
  return OkStatus();
}

}  // namespace

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes held and pos_ at 8,
  // a request for 5 copies 2, and the next one returns 0.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> ViewReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> IStreamReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t(0);
  in_.read(buf, std::streamsize(n));
  size_t got = size_t(in_.gcount());
  // At the end of the stream read() sets eof and fail but gcount() still gives the bytes it got,
  // so only bad() is a failure; the next call then yields 0.
  if (in_.bad()) return Status::Error("read: stream failed");
  return got;
}

Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  // The constructor is private and out of reach for std::make_unique, hence the plain new.
  return std::unique_ptr<File>(new File(fd, path));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return Status::Errorf("read {}: file already closed", name_);
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return Errno("read", name_, errno);
  }
}

Status File::Close() {
  if (fd_ < 0) return Status::Errorf("close {}: file already closed", name_);
  int rc = ::close(fd_);
  // Cleared before the result is checked: even after a failed close, neither a second Close nor
  // the destructor may touch the number, which the system can already have given to another file.
  fd_ = -1;
  if (rc != 0) return Errno("close", name_, errno);
  return OkStatus();
}

Status File::Seek(long long offset) {
  if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) return Errno("seek", name_, errno);
  return OkStatus();
}

Result<long long> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errno("stat", name_, errno);
  return static_cast<long long>(st.st_size);
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::pair<bool, Status> IsFileOrDirExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is missing counts as missing.
  if (::stat(path.c_str(), &st) == 0) return {true, OkStatus()};
  if (errno == ENOENT) return {false, OkStatus()};
  return {true, Errno("stat", path, errno)};
}

std::pair<bool, Status> IsDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {false, Errno("stat", path, errno)};
  return {S_ISDIR(st.st_mode), OkStatus()};
}

Result<std::unique_ptr<File>> WriteFile(const std::string& filePath, Reader& reader) {
  int fd = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errno("open", filePath, errno);
  // One 4 MiB buffer whatever the stream's size: transcoded videos are large.
  constexpr size_t kBuf = 4 * 1024 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    auto n = reader.Read(buf.get(), kBuf);
    if (!n.ok()) {
      ::close(fd);
      return n.status();
    }
    if (*n == 0) break;
    if (Status s = WriteAllFd(fd, buf.get(), *n, filePath); !s.ok()) {
      ::close(fd);
      return s;
    }
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Errno("close", filePath, errno);
  // Opened anew because fd was write-only; reading starts at offset 0.
  return File::Open(filePath);
}

Result<std::unique_ptr<File>> WriteFile(const std::string& filePath, std::istream& in) {
  IStreamReader r(in);
  return WriteFile(filePath, r);
}

std::string GetParentDirectory(std::string_view path) {
  size_t i = path.rfind('/');
  // The slash itself is dropped, so "/a" gives "" just as "a" does.
  if (i == std::string_view::npos) return "";
  return std::string(path.substr(0, i));
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return OkStatus();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Status::Errorf("mkdir {}: not a directory", path);
  }
  // Parents first; "a//b" and a trailing "/" are taken as single separators.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a//b/" end is 4, the slash found is at 2, and pend shrinks to 1, so the parent is "a".
  // For "/x" the slash is at 0 and the recursion stops, since the root needs no creating.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 1 && path[pend - 1] == '/') --pend;
    if (Status s = MkdirAll(path.substr(0, pend), mode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may create the folder between the stat above and mkdir; that counts as
    // success. err is saved first because this stat can change errno.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Errno("mkdir", path, err);
  }
  return OkStatus();
}

namespace {

// Writes all of `data` to `fd`, syncs and closes it; false on any failure (closed either way).
bool WriteSyncClose(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is taken as a failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += size_t(n);
  }
  bool synced = ::fsync(fd) == 0;
  // close stands first in the expression so that it runs even when the sync failed.
  return ::close(fd) == 0 && synced;
}

}  // namespace

bool WriteFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  return fd >= 0 && WriteSyncClose(fd, data);
}

bool ReplaceFileSynced(const std::string& path, std::string_view data) {
  // A name of its own per call: two writers of the same path never share a temporary file.
  std::string tmp = path + ".tmpXXXXXX";
  // mkostemp replaces the six X in place, so tmp then holds the real name, and creates the file
  // with mode 0600, which path has after the rename.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Synced before the rename, so path is not switched to bytes still on their way to the disk.
  // Both names lie in the same folder, which lets rename replace the old file in one step.
  if (!WriteSyncClose(fd, data) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace utils
