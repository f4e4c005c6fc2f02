/*
 * Turns values into JSON text: escapes strings, lays out floating-point numbers, encodes Base64,
 * re-emits pre-encoded JSON and walks nlohmann values. Text is appended to the string the writer
 * points at, and the JsonWriter methods share its separator state: Sep() runs before a key or
 * value, and needComma_ or afterKey_ is set afterwards. Pre-encoded text is parsed and written in
 * one pass by RawReader, which drives the same writer, so layout and the nesting limit apply to it
 * too. Errors surface as JsonError, and whatever was appended before the throw stays in the
 * output.
 */
#include "utils/json.h"

#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte classes for string escaping: 0 copied as is, 1 escaped (ASCII), 2 start of a
// multi-byte sequence (or a stray byte) that must be checked as UTF-8.
struct EscapeTables {
  uint8_t cls[2][256];  // [safePrint][byte]
};

// Built at compile time. The rows differ in just three bytes, "<", ">" and "&", which are class 1
// in row 0 and class 0 in row 1. DEL (0x7F) is class 0 and is copied as is.
constexpr EscapeTables MakeTables() {
  EscapeTables t{};
  for (int safe = 0; safe < 2; ++safe) {
    for (int c = 0; c < 256; ++c) {
      uint8_t k = 0;
      if (c < 0x20 || c == '"' || c == '\\') k = 1;
      if (!safe && (c == '<' || c == '>' || c == '&')) k = 1;
      if (c >= 0x80) k = 2;
      t.cls[safe][c] = k;
    }
  }
  return t;
}
constexpr EscapeTables kTables = MakeTables();

// Length of the valid UTF-8 sequence at p (n bytes available), 0 when invalid: overlong
// forms, surrogates and values above U+10FFFF are invalid, as are truncated sequences.
inline size_t Utf8Width(const unsigned char* p, size_t n) {
  // Reads p[0] unconditionally, so n must be at least 1; the callers ensure this by testing their
  // index against the size first.
  unsigned char c = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // Starting at 0xC2 rules out 0xC0 and 0xC1, which could only begin overlong forms. Stray
  // continuation bytes (0x80 to 0xBF) match no branch and end at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(p[1])) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate (U+D800 to U+DFFF).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xF0 a second byte below 0x90 would be overlong (under U+10000); after 0xF4 one above
    // 0x8F would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

template <class F>
void AppendFloatImpl(std::string& out, F v) {
  // Both checks come before the first append, so this function leaves out unchanged when it
  // throws.
  if (std::isnan(v)) throw JsonError("json: unsupported value: NaN");
  if (std::isinf(v)) throw JsonError(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  F a = std::fabs(v);
  // Zero is below 1e-6 but is kept out of exponent form, so it is printed as "0" or "-0".
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  // The shortest digits that read back as the same value, in scientific form; the plain form
  // is laid out from the same digits (std::to_chars' own fixed form would print the exact
  // binary value of large numbers, e.g. 100000002004087734272 for the float 1e20).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = size_t(r.ptr - buf);
  if (exp) {
    // "1e-07" -> "1e-7": a one-digit negative exponent loses its padding zero.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // Exponents such as "-10" or "-100" fail the test above and stay whole. Positive exponents
      // here are at least 21, so they have no padding, and their plus sign is kept: "1e+21".
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const char* p = buf;
  const char* end = buf + n;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Ample room: the shortest round-trip form needs at most 9 significant digits for a float and 17
  // for a double.
  char digits[40];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  // Exponent: "e+DD" / "e-DD" (at least two digits).
  int e = 0;
  // p stands on 'e', so p + 2 is the first exponent digit and p[1] is the sign.
  for (const char* q = p + 2; q < end; ++q) e = e * 10 + (*q - '0');
  if (p[1] == '-') e = -e;
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
  } else if (e >= 0) {
    // Digits before the decimal point. 1234.5 gives digits "12345" and e = 3, so intLen is 4 and
    // the text is "1234.5"; 1e20 gives "1" with intLen 21, so 20 zeros follow.
    size_t intLen = size_t(e) + 1;
    if (nd <= intLen) {
      out.append(digits, nd);
      out.append(intLen - nd, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, nd - intLen);
    }
  } else {
    out.append("0.", 2);
    // 0.00123 arrives as "1.23e-03": e = -3 adds two zeros after "0.", then "123".
    out.append(size_t(-e - 1), '0');
    out.append(digits, nd);
  }
}

// Re-emits pre-encoded JSON text through a writer: checks the grammar, keeps numbers and
// escapes as written, escapes "<" ">" "&" (unless safePrint) and U+2028/U+2029 in strings.
class RawReader {
 public:
  RawReader(std::string_view s, JsonWriter& w) : s_(s), w_(w), safe_(w.Options().safePrint) {}

  // Accepts one value with optional whitespace around it. Writing goes along with parsing, so for
  // "1 2" the "1" is already in the writer's output when the "2" raises the error.
  void Run() {
    Value();
    Ws();
    if (i_ != s_.size()) Fail("after top-level value");
  }

 private:
  // Reports the character at i_, so callers must leave i_ on the offending position before
  // calling.
  [[noreturn]] void Fail(const char* what) {
    std::string msg = "json: invalid raw JSON: unexpected ";
    if (i_ >= s_.size()) {
      msg += "end of input";
    } else {
      msg += "character '";
      msg += s_[i_];
      msg += "'";
    }
    msg += " ";
    msg += what;
    msg += " at offset ";
    msg += std::to_string(i_);
    throw JsonError(msg);
  }
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Peek(char c) { return i_ < s_.size() && s_[i_] == c; }

  // Recursive descent. Begin calls on the writer come before the recursion, so its depth limit
  // also bounds the recursion here.
  void Value() {
    Ws();
    if (i_ >= s_.size()) Fail("looking for beginning of value");
    char c = s_[i_];
    switch (c) {
      case '{': {
        ++i_;
        w_.BeginObject();
        Ws();
        // The empty object is handled outside the loop, so that after a comma the loop can insist
        // on another key; {"a":1,} is therefore rejected.
        if (Peek('}')) {
          ++i_;
          w_.EndObject();
          return;
        }
        for (;;) {
          Ws();
          if (!Peek('"')) Fail("looking for beginning of object key string");
          ScanString();
          // The key must be written before Value() runs, because strings inside the value reuse
          // scratch_.
          w_.RawKey(scratch_);
          Ws();
          if (!Peek(':')) Fail("after object key");
          ++i_;
          Value();
          Ws();
          if (Peek(',')) {
            ++i_;
            continue;
          }
          if (Peek('}')) {
            ++i_;
            break;
          }
          Fail("after object key:value pair");
        }
        w_.EndObject();
        return;
      }
      case '[': {
        ++i_;
        w_.BeginArray();
        Ws();
        if (Peek(']')) {
          ++i_;
          w_.EndArray();
          return;
        }
        for (;;) {
          Value();
          Ws();
          if (Peek(',')) {
            ++i_;
            continue;
          }
          if (Peek(']')) {
            ++i_;
            break;
          }
          Fail("after array element");
        }
        w_.EndArray();
        return;
      }
      case '"':
        ScanString();
        w_.RawScalar(scratch_);
        return;
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        Fail("looking for beginning of value");
    }
  }

  void Literal(std::string_view lit) {
    // Compares only the literal's own length. In "truex" the "true" is accepted and written, and
    // the caller then fails on the "x".
    if (s_.substr(i_, lit.size()) != lit) Fail("in literal");
    i_ += lit.size();
    w_.RawScalar(lit);
  }

  void Number() {
    size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (Peek('-')) ++i_;
    // A leading zero ends the integer part. For "012" just the "0" is consumed, and the caller
    // rejects the "1" that follows.
    if (Peek('0')) {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      Fail("in numeric literal");
    }
    if (Peek('.')) {
      ++i_;
      if (!digit()) Fail("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!digit()) Fail("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    // Copies the source text instead of converting it, so precision and spelling survive:
    // "1.50E+2" stays as it is.
    w_.RawScalar(s_.substr(start, i_ - start));
  }

  // Scans the string at i_ (its opening quote) into scratch_, quotes included.
  void ScanString() {
    scratch_.clear();
    scratch_.push_back('"');
    ++i_;
    size_t start = i_;
    // Copies the pending unchanged run from start up to i_. After a replacement is appended, start
    // must move past the replaced bytes, or they would be output as well.
    auto flush = [&] { scratch_.append(s_.data() + start, i_ - start); };
    for (;;) {
      if (i_ >= s_.size()) Fail("in string literal");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        flush();
        ++i_;
        break;
      }
      if (c < 0x20) Fail("in string literal");
      // Escapes are only checked. They stay in the pending run and are copied as written, without
      // being decoded.
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) Fail("in string escape code");
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
              i_ += k;
              Fail("in \\u hexadecimal character escape");
            }
          }
          i_ += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          ++i_;
        } else {
          Fail("in string escape code");
        }
        continue;
      }
      if (!safe_ && (c == '<' || c == '>' || c == '&')) {
        flush();
        scratch_.append("\\u00");
        scratch_.push_back(kHex[c >> 4]);
        scratch_.push_back(kHex[c & 0xF]);
        start = ++i_;
        continue;
      }
      if (c >= 0x80) {
        // As in every other string the writer emits: invalid UTF-8 goes out as U+FFFD.
        const size_t w = Utf8Width(reinterpret_cast<const unsigned char*>(s_.data()) + i_, s_.size() - i_);
        if (w == 0) {
          flush();
          scratch_.append("\\ufffd");
          start = ++i_;
          continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The mask accepts both, and the low nibble
        // supplies the last digit, 8 or 9. Reading two bytes ahead stays in range because a
        // nonzero width for 0xE2 means three bytes are present.
        if (c == 0xE2 && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
            (static_cast<unsigned char>(s_[i_ + 2]) & 0xFE) == 0xA8) {
          flush();
          scratch_.append("\\u202");
          scratch_.push_back(kHex[static_cast<unsigned char>(s_[i_ + 2]) & 0xF]);
          i_ += 3;
          start = i_;
          continue;
        }
        i_ += w;
        continue;
      }
      ++i_;
    }
    scratch_.push_back('"');
  }

  std::string_view s_;
  size_t i_ = 0;
  JsonWriter& w_;
  bool safe_;
  std::string scratch_;
};

}  // namespace

// The first scan looks for a byte that is not class 0. If there is one, the slow loop continues
// from that index with start at 0, so the prefix already scanned goes out with the first flush. s
// must not view into out, since growing out may move its buffer.
void AppendJsonString(std::string& out, std::string_view s, bool safePrint) {
  const uint8_t* cls = kTables.cls[safePrint ? 1 : 0];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && cls[p[i]] == 0) ++i;
  if (i == n) {
    // Nothing to escape (the common case): one copy.
    size_t pos = out.size();
    out.resize(pos + n + 2);
    char* d = out.data() + pos;
    d[0] = '"';
    if (n != 0) std::memcpy(d + 1, s.data(), n);  // an empty view may hold no pointer
    d[n + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t start = 0;
  while (i < n) {
    unsigned char c = p[i];
    uint8_t k = cls[c];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 1) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default: {
          char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(e, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t w = Utf8Width(p + i, n - i);
    if (w == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      char e[6] = {'\\', 'u', '2', '0', '2', kHex[p[i + 2] & 0xF]};
      out.append(e, 6);
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence joins the pending run and is copied later with its neighbours.
    i += w;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, float v) { AppendFloatImpl(out, v); }
void AppendJsonDouble(std::string& out, double v) { AppendFloatImpl(out, v); }

// Defined out of line because the header includes only nlohmann's forward declarations, where the
// type is still incomplete.
bool JsonIsNull(const nlohmann::json& v) { return v.is_null() || v.is_discarded(); }

void JsonWriter::Base64(std::string_view bytes) {
  Sep();
  std::string& o = *out_;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t pos = o.size();
  // Sized once for two quotes plus four characters per started group of three bytes: 4 input bytes
  // give 2 + 8 = 10. The writes through d below fill exactly that space.
  o.resize(pos + 2 + (n + 2) / 3 * 4);
  char* d = o.data() + pos;
  *d++ = '"';
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    *d++ = kBase64Std[v >> 18];
    *d++ = kBase64Std[(v >> 12) & 63];
    *d++ = kBase64Std[(v >> 6) & 63];
    *d++ = kBase64Std[v & 63];
  }
  // One or two bytes are left over. "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < n) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0);
    *d++ = kBase64Std[v >> 18];
    *d++ = kBase64Std[(v >> 12) & 63];
    *d++ = i + 1 < n ? kBase64Std[(v >> 6) & 63] : '=';
    *d++ = '=';
  }
  *d++ = '"';
  // Needed here because the text was written directly and not through Scalar(), which would set
  // it.
  needComma_ = true;
}

void JsonWriter::RawKey(std::string_view quoted) {
  Sep();
  out_->append(quoted);
  if (opts_.prettyPrint) {
    out_->append(": ", 2);
  } else {
    out_->push_back(':');
  }
  // Makes the next Sep() write nothing, so the value follows its key without a comma or line
  // break.
  afterKey_ = true;
}

void JsonWriter::Raw(std::string_view json) {
  // Only zero-length text counts as null; text made up of whitespace reaches the reader and
  // throws.
  if (json.empty()) return Null();
  RawReader(json, *this).Run();
}

void JsonWriter::Json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::object:
      // nlohmann keeps object members in a std::map: ascending key order already.
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Json(it.value());
      }
      return EndObject();
    case T::array:
      BeginArray();
      for (const auto& x : v) Json(x);
      return EndArray();
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<int64_t>());
    // Kept apart from the signed case so that values above the int64_t maximum are written
    // correctly.
    case T::number_unsigned:
      return Uint(v.get<uint64_t>());
    // Double() throws JsonError if the parsed value holds NaN or an infinity.
    case T::number_float:
      return Double(v.get<double>());
    case T::binary: {
      const auto& b = v.get_binary();
      return Base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  }
}

}  // namespace utils
