// Reading JSON that comes from outside (devices, peers, the cloud, configuration files).
// nlohmann's reader takes a NUL byte for the end of the text, so `{"msg_id":5}` NUL "junk"
// would read as a whole message: every such text goes through here, where a text holding a NUL
// byte is refused as a whole (valid JSON never holds a raw one).
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

namespace utils {

// True when the text holds a NUL byte, which no JSON text holds.
bool JsonHasNul(std::string_view text);

// nlohmann::json::parse over the whole text; a NUL byte is a parse error. Without exceptions a
// text that is not JSON gives a discarded value, as nlohmann's own parse does.
nlohmann::json ParseJson(std::string_view text, bool allowExceptions = true);

// As ParseJson, but a number written "-0" is read as the float -0.0 rather than the integer 0
// (nlohmann's reading), so that a coordinate written as -0 keeps its sign.
nlohmann::json ParseJsonSigned(std::string_view text);

// An iterator over a text for nlohmann's event parser that records how far the text has been
// read, so that an event handler can tell "-0" from "0" (both are handed over as the integer 0).
class JsonTextIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsonTextIter() = default;
  JsonTextIter(const char* p, const char** reached) : p_(p), reached_(reached) {}
  reference operator*() const { return *p_; }
  JsonTextIter& operator++() {
    *reached_ = ++p_;
    return *this;
  }
  JsonTextIter operator++(int) {
    JsonTextIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const JsonTextIter& o) const { return p_ == o.p_; }
  bool operator!=(const JsonTextIter& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** reached_ = nullptr;
};

// Whether the text may hold the number "-0" (a quick look; strings are not told apart), so
// that the common text is read without a JsonTextIter.
bool JsonMayHoldNegativeZero(std::string_view text);

// Called from a handler's integer event for the value 0, with `reached` the end of what a
// JsonTextIter has read of `text`: whether that 0 was written "-0".
bool JsonZeroWasNegative(std::string_view text, const char* reached);

}  // namespace utils
