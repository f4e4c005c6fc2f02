// Error values: operations that can fail return a Status (or a Result<T> holding either a
// value or the failing Status) with an English message; callers check it at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace utils {

class Status {
 public:
  Status() = default;  // success
  static Status Error(std::string message) { return Status(std::move(message)); }
  template <class... Args>
  static Status Errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Status(fmt::format(f, std::forward<Args>(args)...));
  }

  // An error with an identity of its own (the address of something the maker owns): Is()
  // finds it, and its copies, by that identity, never by its words.
  static Status Tagged(std::string message, const void* identity) {
    Status st(std::move(message));
    st.identity_ = identity;
    return st;
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  // Same identity as `error` (which must be a Tagged error).
  bool Is(const Status& error) const { return failed_ && identity_ != nullptr && identity_ == error.identity_; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_ && a.identity_ == b.identity_;
  }

 private:
  explicit Status(std::string m) : failed_(true), message_(std::move(m)) {}
  bool failed_ = false;
  std::string message_;
  const void* identity_ = nullptr;
};

inline Status OkStatus() { return Status(); }

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}                    // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}                // NOLINT: must not be ok()

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  const std::string& message() const { return status().message(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace utils
