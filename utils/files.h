// Small file operations of both programs: existence and folder tests, byte streams,
// writing a stream to a new file, the folder part of a path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/status.h"

namespace utils {

// A readable byte stream (request and response bodies, uploaded parts, files).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 bytes means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A stream its owner must close (a response body left open, an opened file).
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// Reads from text held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }
  // What is left to read, without reading it; Skip(n) then counts n bytes as read.
  std::string_view Peek() const { return std::string_view(data_).substr(pos_); }
  void Skip(size_t n) { pos_ += std::min(n, Remaining()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads bytes held elsewhere, without a copy: the owner keeps them alive and unchanged until
// the reader is done (a block sent from the buffer it was read into).
class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }
  std::string_view Peek() const { return data_.substr(pos_); }
  void Skip(size_t n) { pos_ += std::min(n, Remaining()); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads from a std::istream it does not own; a stream gone bad is a read failure.
class IStreamReader : public Reader {
 public:
  explicit IStreamReader(std::istream& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::istream& in_;
};

// A file opened for reading. Closed by Close() or when destroyed.
class File : public ReadCloser {
 public:
  static Result<std::unique_ptr<File>> Open(const std::string& path);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Close() override;
  // Back to the start (or any offset) of the file.
  Status Seek(long long offset);
  Result<long long> Size() const;
  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }

 private:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// Reads the stream to its end.
Result<std::string> ReadAll(Reader& r);

// (exists, error): a missing path is (false, ok); any other failure of the status call
// (access denied, bad name) is (true, that error), which callers treat as a failure.
std::pair<bool, Status> IsFileOrDirExists(const std::string& path);

// (is a folder, error): a failing status call gives (false, the error).
std::pair<bool, Status> IsDir(const std::string& path);

// Creates (truncates) `filePath`, copies `reader` into it through one 4 MiB buffer and
// returns the file opened again for reading. On a failure after creating the file, what
// was written so far stays on disk.
Result<std::unique_ptr<File>> WriteFile(const std::string& filePath, Reader& reader);
Result<std::unique_ptr<File>> WriteFile(const std::string& filePath, std::istream& in);

// The text before the last "/" (byte-wise, so non-ASCII names are cut intact): a/b/c.ini
// gives a/b. A path without "/" gives "".
std::string GetParentDirectory(std::string_view path);

// Creates `path` and every missing parent folder with `mode`.
Status MkdirAll(const std::string& path, unsigned mode = 0755);

// Writes `data` as the whole content of `path` (created with mode 0600, or truncated) and
// syncs it to disk before closing. False on any failure; what was written stays.
bool WriteFileSynced(const std::string& path, std::string_view data);

// Writes `data` under a temporary name of its own beside `path` ("<path>.tmp" and six more
// characters), synced, then renames it to `path`, so that `path` holds either its old content
// or all of the new. False (and no temporary file left) on a failure.
bool ReplaceFileSynced(const std::string& path, std::string_view data);

}  // namespace utils
