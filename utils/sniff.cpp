#include "utils/sniff.h"

#include <cstdint>

namespace utils {

namespace {

using Bytes = std::string_view;

bool IsWhiteSpace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

size_t SkipWhiteSpace(Bytes d) {
  size_t i = 0;
  while (i < d.size() && IsWhiteSpace(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

// A pattern with its mask: a data byte matches when (byte & mask) == pattern byte. An empty
// mask is all 0xFF.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  const char* type;
  bool skipWhiteSpace = false;
};

bool Matches(Bytes d, const Pattern& p) {
  if (p.skipWhiteSpace) d = d.substr(SkipWhiteSpace(d));
  if (d.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    unsigned char m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    if ((static_cast<unsigned char>(d[i]) & m) != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

// An HTML tag pattern: the letters without regard to case, then a space or ">".
bool MatchesHtmlTag(Bytes d, Bytes tag) {
  d = d.substr(SkipWhiteSpace(d));
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  const char end = d[tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::string_view operator""_b(const char* s, size_t n) { return std::string_view(s, n); }

// "Identifying a resource with an unknown MIME type": the scriptable patterns, PostScript and
// the byte-order marks.
const Pattern kTextPatterns[] = {
    {"<?xml"_b, {}, "text/xml; charset=utf-8", true},
    {"%PDF-"_b, {}, "application/pdf"},
    {"%!PS-Adobe-"_b, {}, "application/postscript"},
    {"\xFE\xFF"_b, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"_b, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"_b, {}, "text/plain; charset=utf-8"},
};

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                          "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                          "<B",             "<BODY", "<BR",   "<P"};

// Image, audio and video, font and archive type patterns.
const Pattern kBinaryPatterns[] = {
    // images
    {"\x00\x00\x01\x00"_b, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"_b, {}, "image/x-icon"},
    {"BM"_b, {}, "image/bmp"},
    {"GIF87a"_b, {}, "image/gif"},
    {"GIF89a"_b, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"_b, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"_b, {}, "image/png"},
    {"\xFF\xD8\xFF"_b, {}, "image/jpeg"},
    // audio and video
    {".snd"_b, {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "audio/aiff"},
    {"ID3"_b, {}, "audio/mpeg"},
    {"OggS\x00"_b, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"_b, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"_b, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"_b, "audio/wave"},
    // fonts
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"_b,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"_b,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"_b, {}, "font/ttf"},
    {"OTTO"_b, {}, "font/otf"},
    {"ttcf"_b, {}, "font/collection"},
    {"wOFF"_b, {}, "font/woff"},
    {"wOF2"_b, {}, "font/woff2"},
    // archives
    {"\x1F\x8B\x08"_b, {}, "application/x-gzip"},
    {"PK\x03\x04"_b, {}, "application/zip"},
    {"Rar \x1A\x07\x00"_b, {}, "application/x-rar-compressed"},
    // The table's "Rar " differs from what RAR 4 and 5 write ("Rar!" then 1A 07 00 or 1A 07 01 00).
    {"Rar!\x1A\x07"_b, {}, "application/x-rar-compressed"},
};

uint32_t BigEndian32(Bytes d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
         uint32_t(uint8_t(d[at + 3]));
}

// "Signature for MP4": an "ftyp" box whose major or a compatible brand begins "mp4".
bool IsMp4(Bytes d) {
  if (d.size() < 12) return false;
  const uint32_t boxSize = BigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at + 3 <= boxSize; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// "Signature for WebM": an EBML header whose DocType element (0x42 0x82) reads "webm".
bool IsWebm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"_b) return false;
  for (size_t iter = 4; iter < d.size() && iter < 38; ++iter) {
    if (uint8_t(d[iter]) != 0x42 || iter + 1 >= d.size() || uint8_t(d[iter + 1]) != 0x82) continue;
    iter += 2;
    if (iter >= d.size()) break;
    // The size of the element: a variable-length number, its length in its leading zero bits.
    unsigned mask = 0x80, numberSize = 1;
    while (numberSize < 8 && (uint8_t(d[iter]) & mask) == 0) {
      mask >>= 1;
      ++numberSize;
    }
    iter += numberSize;
    if (iter + 4 > d.size()) break;
    size_t at = iter;
    while (at < d.size() && d[at] == '\0') ++at;  // a padded sequence
    return d.substr(at, 4) == "webm";
  }
  return false;
}

// "Binary data byte": a control byte other than TAB, LF, FF, CR and ESC.
bool HasBinaryByte(Bytes d) {
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHtmlTags)
    if (MatchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  {
    Bytes d = data.substr(SkipWhiteSpace(data));
    if (d.substr(0, 4) == "<!--") return "text/html; charset=utf-8";
  }
  for (const auto& p : kTextPatterns)
    if (Matches(data, p)) return p.type;
  for (const auto& p : kBinaryPatterns)
    if (Matches(data, p)) return p.type;
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  if (!HasBinaryByte(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace utils
