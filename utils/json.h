// The system's one JSON text writer. Every JSON text that leaves the server (the response
// envelope, sync messages, scene archives, cloud call bodies, package records) is written here,
// so the rules below reach every peer and must not drift:
//   - record fields in their declared order under their JSON keys; map keys ascending;
//   - a list that was never filled is null, an empty one [];
//   - bytes as standard Base64 with padding;
//   - strings as UTF-8; two-character escapes only for \" \\ \n \r \t, other control characters
//     as \u00XX, U+2028/U+2029 always escaped, invalid UTF-8 as \ufffd; "<", ">", "&" escaped as
//     \u003c, \u003e, \u0026 unless safePrint is set (then written as themselves);
//   - float as the shortest text that reads back as the same 32-bit value, double likewise for
//     64 bits; exponent form when abs < 1e-6 or abs >= 1e21, without zero padding ("1e-7");
//   - NaN and infinities are programming errors: JsonError is thrown;
//   - prettyPrint: one member or element per line, four spaces per level, no trailing newline,
//     empty {} and [] stay on one line.
//
// Records describe their fields with a member template:
//   struct Reply {
//     int code = 0; std::string msg; utils::RawJson data;
//     template <class F> void JsonFields(F& f) const {
//       f("code", code); f.OmitEmpty("msg", msg); f("data", data);
//     }
//   };
// A record that embeds another one calls the other's JsonFields(f) from its own.
// A type that needs its own text defines `void JsonWrite(utils::JsonWriter&) const` (and may
// define `bool JsonEmpty() const` for OmitEmpty).
//
// Values: bool; every integer type; enums (as their number); float; double; std::string,
// std::string_view, const char*, string literals; utils::Bytes and std::vector<uint8_t> /
// std::vector<std::byte> (Base64); std::vector / std::array / std::list / std::set / spans
// (arrays); utils::NullableList<T> (null until filled); std::optional, std::unique_ptr,
// std::shared_ptr, raw pointers (absent -> null); std::map / std::unordered_map keyed by text or
// integers (keys ascending by their text); std::variant (std::monostate -> null);
// nlohmann::json (re-encoded by this writer, so relayed parsed data keeps these rules);
// utils::RawJson (pre-encoded JSON, checked and re-indented like the rest); records.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace utils {

// A value the writer cannot encode (NaN, infinity, invalid raw JSON, runaway nesting).
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Binary content, written as standard padded Base64.
struct Bytes {
  std::string data;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)) {}
  explicit Bytes(std::string_view d) : data(d) {}
  bool empty() const { return data.empty(); }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Already-encoded JSON text, embedded as it stands (checked, compacted or re-indented to match
// the surrounding text, "<" ">" "&" inside its strings escaped as everywhere else). An empty
// RawJson is written as null.
struct RawJson {
  std::string text;
  RawJson() = default;
  explicit RawJson(std::string t) : text(std::move(t)) {}
  explicit RawJson(std::string_view t) : text(t) {}
  explicit RawJson(const char* t) : text(t) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// A list that is null until something fills it: written as null when
// never filled, [] when filled with nothing (SetEmpty or assigning an empty vector).
template <class T>
class NullableList {
 public:
  NullableList() = default;
  NullableList(std::nullptr_t) {}  // NOLINT: null by design
  NullableList(std::vector<T> v) : v_(std::move(v)), set_(true) {}  // NOLINT
  NullableList(std::initializer_list<T> v) : v_(v), set_(true) {}
  NullableList& operator=(std::vector<T> v) {
    v_ = std::move(v);
    set_ = true;
    return *this;
  }

  bool IsNull() const { return !set_; }
  void SetNull() {
    v_.clear();
    set_ = false;
  }
  void SetEmpty() {
    v_.clear();
    set_ = true;
  }
  // The items; a mutable access counts as filling the list.
  std::vector<T>& Items() {
    set_ = true;
    return v_;
  }
  const std::vector<T>& Items() const { return v_; }

  void push_back(T v) {
    set_ = true;
    v_.push_back(std::move(v));
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    set_ = true;
    return v_.emplace_back(std::forward<A>(a)...);
  }
  void reserve(size_t n) { v_.reserve(n); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  friend bool operator==(const NullableList& a, const NullableList& b) {
    return a.set_ == b.set_ && a.v_ == b.v_;
  }

 private:
  std::vector<T> v_;
  bool set_ = false;
};

struct JsonOptions {
  bool prettyPrint = false;  // four-space indent, no trailing newline
  bool safePrint = false;    // "<", ">", "&" written as themselves
};

// Appends `s` as a quoted JSON string (the writer's string rules).
void AppendJsonString(std::string& out, std::string_view s, bool safePrint);
// Appends the shortest text of a 32-/64-bit number; throws JsonError for NaN and infinities.
void AppendJsonFloat(std::string& out, float v);
void AppendJsonDouble(std::string& out, double v);

class JsonWriter;

namespace json_detail {
// Probe used to detect records (types with a JsonFields member template).
struct FieldProbe {
  template <class V>
  void operator()(std::string_view, const V&) {}
  template <class V>
  void OmitEmpty(std::string_view, const V&) {}
};
template <class T>
concept Record = requires(const T& t, FieldProbe& p) { t.JsonFields(p); };
template <class T>
concept CustomWrite = requires(const T& t, JsonWriter& w) { t.JsonWrite(w); };
template <class T>
concept CustomEmpty = requires(const T& t) {
  { t.JsonEmpty() } -> std::convertible_to<bool>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsNullableList : std::false_type {};
template <class T>
struct IsNullableList<NullableList<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

// std::map with text keys and plain "<" ordering: already in the writer's key order.
template <class T>
struct IsStdMapByText : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMapByText<std::map<K, V, C, A>>
    : std::bool_constant<std::is_same_v<K, std::string> &&
                         (std::is_same_v<C, std::less<K>> || std::is_same_v<C, std::less<>>)> {};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> &&
                     !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept ByteVector = std::is_same_v<T, std::vector<uint8_t>> ||
                     std::is_same_v<T, std::vector<std::byte>>;
template <class T>
concept Range = requires(const T& t) {
  std::begin(t);
  std::end(t);
};
template <class T>
concept MapLike = Range<T> && requires { typename T::key_type; typename T::mapped_type; };
template <class K>
concept MapKey = std::is_convertible_v<const K&, std::string_view> ||
                 (std::is_integral_v<K> && !std::is_same_v<K, bool>);
}  // namespace json_detail

// Streaming writer. Hand-built output: BeginObject(); Key("a"); Int(1); EndObject(); ...
// Every value call writes the separator and indentation it needs; a Key() is followed by
// exactly one value. The text is appended to one std::string.
class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions opts = {}) : out_(&own_), opts_(opts) {}
  // Appends to `out` (which must outlive the writer).
  explicit JsonWriter(std::string& out, JsonOptions opts = {}) : out_(&out), opts_(opts) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  const JsonOptions& Options() const { return opts_; }
  const std::string& Text() const { return *out_; }
  std::string Take() { return std::move(*out_); }

  void BeginObject() {
    Sep();
    Enter('{');
  }
  void EndObject() { Leave('}'); }
  void BeginArray() {
    Sep();
    Enter('[');
  }
  void EndArray() { Leave(']'); }

  void Key(std::string_view k) {
    Sep();
    AppendJsonString(*out_, k, opts_.safePrint);
    out_->append(": ", opts_.prettyPrint ? 2 : 1);
    afterKey_ = true;
  }

  void Null() { Scalar("null", 4); }
  void Bool(bool b) { b ? Scalar("true", 4) : Scalar("false", 5); }
  void Int(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Scalar(buf, size_t(r.ptr - buf));
  }
  void Uint(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Scalar(buf, size_t(r.ptr - buf));
  }
  void Float(float v) {
    Sep();
    AppendJsonFloat(*out_, v);
    needComma_ = true;
  }
  void Double(double v) {
    Sep();
    AppendJsonDouble(*out_, v);
    needComma_ = true;
  }
  void String(std::string_view s) {
    Sep();
    AppendJsonString(*out_, s, opts_.safePrint);
    needComma_ = true;
  }
  // Bytes as standard padded Base64 text.
  void Base64(std::string_view bytes);
  // Pre-encoded JSON text: checked (JsonError when it is not one JSON value), then written with
  // this writer's layout and string escaping; empty text is written as null.
  void Raw(std::string_view json);
  // A parsed nlohmann value, written by this writer's rules (object keys ascending).
  void Json(const nlohmann::json& v);

  // Any supported value (see the top of this file).
  template <class T>
  void Value(const T& v);
  // The fields of a record into the object that is open now (for hand-built objects that
  // carry a record's fields plus some of their own).
  template <class T>
    requires json_detail::Record<T>
  void Fields(const T& record);

  // Low-level pieces used by the raw-text re-indenter.
  void RawScalar(std::string_view text) { Scalar(text.data(), text.size()); }
  void RawKey(std::string_view quoted);  // an already-escaped "key" with its quotes

 private:
  void Sep() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (needComma_) out_->push_back(',');
    if (opts_.prettyPrint && depth_ > 0) Newline(depth_);
  }
  void Newline(int depth) {
    out_->push_back('\n');
    out_->append(size_t(depth) * 4, ' ');
  }
  void Scalar(const char* p, size_t n) {
    Sep();
    out_->append(p, n);
    needComma_ = true;
  }
  void Enter(char c) {
    if (++depth_ > kMaxDepth) throw JsonError("json: unsupported value: nesting too deep (cycle?)");
    out_->push_back(c);
    needComma_ = false;
  }
  void Leave(char c) {
    --depth_;
    if (opts_.prettyPrint && needComma_) Newline(depth_);
    out_->push_back(c);
    needComma_ = true;
  }

  static constexpr int kMaxDepth = 10000;
  std::string own_;
  std::string* out_;
  JsonOptions opts_;
  int depth_ = 0;
  bool needComma_ = false;
  bool afterKey_ = false;
};

// The visitor handed to a record's JsonFields.
class JsonFieldWriter {
 public:
  explicit JsonFieldWriter(JsonWriter& w) : w_(w) {}
  template <class V>
  void operator()(std::string_view key, const V& v) {
    w_.Key(key);
    w_.Value(v);
  }
  template <class V>
  void OmitEmpty(std::string_view key, const V& v);

 private:
  JsonWriter& w_;
};

bool JsonIsNull(const nlohmann::json& v);  // null or discarded

// True when OmitEmpty leaves the value out: false, 0, empty text, empty list or map, absent
// optional or pointer, never-filled list, null JSON value.
template <class T>
bool JsonIsEmpty(const T& v) {
  using namespace json_detail;
  if constexpr (CustomEmpty<T>) {
    return v.JsonEmpty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (std::is_pointer_v<T> && !StringLike<T>) {
    return v == nullptr;
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return true;
    }
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, RawJson>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return !v;
  } else if constexpr (IsNullableList<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return JsonIsNull(v);
  } else if constexpr (IsVariant<T>::value) {
    return std::holds_alternative<std::monostate>(v);
  } else if constexpr (Record<T> || CustomWrite<T>) {
    return false;
  } else if constexpr (Range<T>) {
    return std::begin(v) == std::end(v);
  } else {
    return false;
  }
}

template <class V>
void JsonFieldWriter::OmitEmpty(std::string_view key, const V& v) {
  if (JsonIsEmpty(v)) return;
  w_.Key(key);
  w_.Value(v);
}

template <class T>
  requires json_detail::Record<T>
void JsonWriter::Fields(const T& record) {
  JsonFieldWriter f(*this);
  record.JsonFields(f);
}

template <class T>
void JsonWriter::Value(const T& v) {
  using namespace json_detail;
  if constexpr (CustomWrite<T>) {
    v.JsonWrite(*this);
  } else if constexpr (Record<T>) {
    BeginObject();
    Fields(v);
    EndObject();
  } else if constexpr (std::is_same_v<T, bool>) {
    Bool(v);
  } else if constexpr (std::is_same_v<T, float>) {
    Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    Double(double(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    Int(int64_t(v));
  } else if constexpr (std::is_integral_v<T>) {
    Uint(uint64_t(v));
  } else if constexpr (std::is_enum_v<T>) {
    Value(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
                       std::is_same_v<T, std::monostate>) {
    Null();
  } else if constexpr (StringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return Null();
    }
    String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    Base64(v.data);
  } else if constexpr (ByteVector<T>) {
    Base64(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    Raw(v.text);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    Json(v);
  } else if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value || IsOptional<T>::value) {
    if (!v) return Null();
    Value(*v);
  } else if constexpr (IsNullableList<T>::value) {
    if (v.IsNull()) return Null();
    Value(v.Items());
  } else if constexpr (IsVariant<T>::value) {
    std::visit([this](const auto& x) { Value(x); }, v);
  } else if constexpr (MapLike<T>) {
    using K = typename T::key_type;
    static_assert(MapKey<K>, "JSON object keys must be text or integers");
    constexpr bool sorted = IsStdMapByText<T>::value;
    BeginObject();
    if constexpr (sorted) {
      for (const auto& [k, val] : v) {
        Key(std::string_view(k));
        Value(val);
      }
    } else {
      // Keys in ascending order of their text, whatever the container's own order.
      std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, val] : v) {
        if constexpr (std::is_convertible_v<const K&, std::string_view>) {
          items.emplace_back(std::string(std::string_view(k)), &val);
        } else {
          items.emplace_back(std::to_string(k), &val);
        }
      }
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, val] : items) {
        Key(k);
        Value(*val);
      }
    }
    EndObject();
  } else if constexpr (Range<T>) {
    BeginArray();
    if constexpr (std::is_same_v<T, std::vector<bool>>) {
      for (bool x : v) Bool(x);  // proxy references
    } else {
      for (const auto& x : v) Value(x);
    }
    EndArray();
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

namespace json_detail {
template <class T>
bool IsNothing(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t> ||
                std::is_same_v<T, std::monostate>) {
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return JsonIsNull(v);
  } else if constexpr (IsVariant<T>::value) {
    return std::holds_alternative<std::monostate>(v);
  } else if constexpr (std::is_pointer_v<T> || IsOptional<T>::value || IsSmartPtr<T>::value) {
    return !v;
  } else {
    return false;
  }
}
}  // namespace json_detail

// Appends the JSON text of `obj` to `out` (same rules as JsonEncode).
template <class T>
void JsonEncodeTo(std::string& out, const T& obj, bool prettyPrint = false, bool printNull = false,
                  bool safePrint = false) {
  if (json_detail::IsNothing(obj)) {
    out.append(printNull ? "null" : "{}");
    return;
  }
  JsonWriter w(out, JsonOptions{prettyPrint, safePrint});
  w.Value(obj);
}

// The JSON text of `obj`. "Nothing" (nullptr, std::nullopt, an empty optional or pointer, a
// null nlohmann value, a variant holding std::monostate) is "{}", or "null" with printNull. Throws JsonError for values that
// cannot be encoded (a programming error; a request handler's failure becomes status 500).
template <class T>
std::string JsonEncode(const T& obj, bool prettyPrint = false, bool printNull = false,
                       bool safePrint = false) {
  std::string out;
  out.reserve(128);
  JsonEncodeTo(out, obj, prettyPrint, printNull, safePrint);
  return out;
}

}  // namespace utils
