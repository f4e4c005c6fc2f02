// Content types of real samples of every kind the sniffing table knows (the first 512 bytes
// of each, which is all the sniffer reads), and of the text and binary rules after it.
#include "utils/sniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string Sample(const std::string& name) {
  std::ifstream in(std::string(ZORV_SOURCE_DIR) + "/utils/testdata/sniff/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Sniff, OneRealSamplePerKind) {
  struct Case { const char* file; const char* type; } cases[] = {
      {"sample.html", "text/html; charset=utf-8"},
      {"sample.xml", "text/xml; charset=utf-8"},
      {"sample.pdf", "application/pdf"},
      {"sample.ps", "application/postscript"},
      {"sample.utf16be.txt", "text/plain; charset=utf-16be"},
      {"sample.utf16le.txt", "text/plain; charset=utf-16le"},
      {"sample.utf8bom.txt", "text/plain; charset=utf-8"},
      {"sample.ico", "image/x-icon"},
      {"sample.cur", "image/x-icon"},
      {"sample.bmp", "image/bmp"},
      {"sample.gif", "image/gif"},
      {"sample.webp", "image/webp"},
      {"sample.png", "image/png"},
      {"sample.jpg", "image/jpeg"},
      {"sample.au", "audio/basic"},
      {"sample.aiff", "audio/aiff"},
      {"sample.mp3", "audio/mpeg"},
      {"sample.ogg", "application/ogg"},
      {"sample.mid", "audio/midi"},
      {"sample.avi", "video/avi"},
      {"sample.wav", "audio/wave"},
      {"sample.mp4", "video/mp4"},
      {"sample.webm", "video/webm"},
      {"sample.eot", "application/vnd.ms-fontobject"},
      {"sample.ttf", "font/ttf"},
      {"sample.otf", "font/otf"},
      {"sample.ttc", "font/collection"},
      {"sample.woff", "font/woff"},
      {"sample.woff2", "font/woff2"},
      {"sample.gz", "application/x-gzip"},
      {"sample.zip", "application/zip"},
      {"sample.rar", "application/x-rar-compressed"},
      // No pattern of their own: text or binary by their bytes.
      {"sample.svg", "text/plain; charset=utf-8"},
      {"sample.txt", "text/plain; charset=utf-8"},
      {"sample.mov", "application/octet-stream"},  // a QuickTime brand, not "mp4"
      {"sample.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::DetectContentType(Sample(c.file)), c.type) << c.file;
}

TEST(Sniff, PatternEdges) {
  using utils::DetectContentType;
  struct Case { std::string data, type; } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {" \t\r\n<HtMl>x", "text/html; charset=utf-8"},     // white space skipped, case folded
      {"<html", "text/plain; charset=utf-8"},              // no tag end
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"  <!-- a comment", "text/html; charset=utf-8"},
      {"  <?xml version", "text/xml; charset=utf-8"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},           // PDF is not preceded by white space
      {std::string("Rar \x1A\x07\x00 x", 9), "application/x-rar-compressed"},
      {std::string("ID3\x03\0\0", 6), "audio/mpeg"},
      {std::string("text then \x01", 11), "application/octet-stream"},
      {"ESC \x1B and FF \x0C are text", "text/plain; charset=utf-8"},
      {std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24), "video/mp4"},
      {std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20), "application/octet-stream"},
      {std::string("\0\0\1\x00\x18" "ftypisom", 13), "image/x-icon"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string("\0\1", 2)), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + std::string("\0\1", 2)), "application/octet-stream");
}

}  // namespace
