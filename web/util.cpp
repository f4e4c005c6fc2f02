/*
 * Turns HTTP text into values and back: status phrases, percent-encoded paths and queries, dates,
 * names for headers and content types by file extension. The functions share only constant tables,
 * so there is no order of calls to keep. Bad input is reported through the result rather than
 * thrown: the decoders still return text and clear an optional flag, the date functions return an
 * empty string or -1, and the lookups fall back to a default. Query parsing splits the raw text
 * first and then runs each piece through the same decoder that serves paths.
 */
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "web/context.h"

namespace web {

// The view points at a string literal, so it stays valid for the life of the program. A code not
// listed gives an empty view, which the caller has to expect.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Gives 0 to 15 for a hex digit of either case ('b' and 'B' are both 11), and -1 for other
// characters, which Unescape takes as a malformed escape.
static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass and never looks again at a byte it has produced: "%2541" becomes "%41",
// and "%2B" stays a plus even when plusSpace is set. `ok` may be null.
static std::string Unescape(std::string_view s, bool plusSpace, bool* ok) {
  std::string out;
  out.reserve(s.size());
  bool good = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within the input, so a '%' with fewer than two characters after it
      // counts as malformed. For "%41" the digits are 4 and 1, and 4 * 16 + 1 = 65 is 'A'.
      int h = i + 2 < s.size() ? HexVal(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
      // A malformed escape is kept as it stands: only the '%' is copied here, and the characters
      // after it go through the loop as usual. "%zz" comes out unchanged with the flag cleared.
      if (h < 0 || l < 0) {
        good = false;
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(h * 16 + l));
      // Skips the two digits; the loop's own increment passes the '%'.
      i += 2;
    } else if (c == '+' && plusSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (ok) *ok = good;
  return out;
}

// A plus stands for a space in queries only: "a+b" stays "a+b" here and becomes "a b" in
// QueryUnescape.
std::string PathUnescape(std::string_view s, bool* ok) { return Unescape(s, false, ok); }
std::string QueryUnescape(std::string_view s, bool* ok) { return Unescape(s, true, ok); }

// Pairs keep their order and repeated keys are all kept. One bad escape clears `ok` but does not
// stop the parsing, so the remaining pairs are still returned.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw, bool* ok) {
  if (ok) *ok = true;
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up inside a key or value
    // instead of separating them.
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pieces are skipped: "a=1&&b" yields ("a", "1") and ("b", "").
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" is key "a" with value "b=c".
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    bool kOk = true, vOk = true;
    out.emplace_back(QueryUnescape(k, &kOk), QueryUnescape(v, &vOk));
    if (ok && !(kOk && vOk)) *ok = false;
  }
  return out;
}

// Indexed by weekday::c_encoding, where Sunday is 0, so the order matters. English names are
// spelled out here because HTTP dates do not follow the locale.
static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// First second of 1970 and of 10000: an HTTP date has a four-digit year.
constexpr int64_t kHttpDateFirst = 0;
constexpr int64_t kHttpDateEnd = 253402300800;

std::string HttpDate(int64_t unixSeconds) {
  // Out of range gives an empty string. Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  if (unixSeconds < kHttpDateFirst || unixSeconds >= kHttpDateEnd) return {};
  // The calendar from the standard library's civil-date conversion rather than gmtime_r,
  // which takes the C library's time zone lock that every thread serving a file would queue on.
  using namespace std::chrono;
  const sys_seconds t{seconds(unixSeconds)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday(day).c_encoding()],
                     unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Accepts the three date forms of HTTP, tried in turn, and returns Unix seconds, or -1 when none
// fits.
int64_t ParseHttpDate(std::string_view s) {
  // strptime needs a terminated string, which a view does not promise.
  std::string str(s);
  struct tm tm;
  const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                           "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    // Cleared for each attempt, since a format that fails midway may leave fields set.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(str.c_str(), f, &tm);
    // The whole input must be consumed, so trailing text rejects a format. timegm reads the fields
    // as UTC, whatever the local time zone is.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return -1;
}

// Drops control bytes, including the CR and LF that would end a header line: "a\r\nb" becomes
// "ab". Quotes and backslashes pass through unchanged.
std::string HeaderSafeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be dropped; as
    // unsigned they are kept, so UTF-8 names survive.
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7F) out.push_back(ch);
  }
  return out;
}

std::string_view ContentTypeByName(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext;
  // The extension keeps its dot, as the table's entries do, and only the last one counts:
  // "x.tar.GZ" looks up ".gz". The cast matters because tolower is undefined for negative values
  // other than EOF.
  for (char c : name.substr(dot)) ext.push_back(static_cast<char>(std::tolower((unsigned char)c)));
  struct E { const char* ext; const char* type; };
  static const E table[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".bmp", "image/bmp"}, {".webp", "image/webp"},
      {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"},
      {".avif", "image/avif"}, {".mp4", "video/mp4"}, {".webm", "video/webm"},
      {".m3u8", "application/vnd.apple.mpegurl"}, {".ts", "video/mp2t"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".tar", "application/x-tar"},
      {".gz", "application/gzip"}, {".wasm", "application/wasm"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"}, {".appx", "application/vnd.ms-appx"},
      {".msix", "application/msix"}, {".glb", "model/gltf-binary"},
      {".gltf", "model/gltf+json"},
  };
  for (const auto& e : table)
    if (ext == e.ext) return e.type;
  return "application/octet-stream";
}

}  // namespace web
