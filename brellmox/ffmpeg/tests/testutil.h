// Small helpers shared by the transcoding service's tests: scratch folders, tiny clips made
// with ffmpeg's own sources, hand-made tars, and folder listings.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testutil.h"

namespace brellmoxtest {

namespace fs = std::filesystem;

using testsupport::ListNames;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Scratch folders named after the service, so that a stray one is easy to place.
class ScratchDir : public testsupport::ScratchDir {
 public:
  ScratchDir() : testsupport::ScratchDir("brellmox_test_") {}
};

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A clip of `seconds` at WxH with a tone, keyframes every 10 frames.
inline std::string MakeClip(const std::string& path, int seconds = 2, int w = 160, int h = 120) {
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                    ":size=" + std::to_string(w) + "x" + std::to_string(h) +
                    ":rate=10 -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                    " -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p -c:a aac -shortest '" + path +
                    "' </dev/null";
  EXPECT_EQ(Sh(cmd), 0) << cmd;
  return path;
}

struct TarEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
};

inline void MakeTar(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, 0644);
    archive_entry_set_size(en, e.type == AE_IFREG ? e.content.size() : 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, "/etc/passwd");
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Entries of a tar: name and content, in order.
inline std::vector<TarEntry> ReadTar(const std::string& path) {
  std::vector<TarEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    TarEntry t{archive_entry_pathname(e), "", static_cast<unsigned>(archive_entry_filetype(e))};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.content.append(buf, n);
    out.push_back(std::move(t));
  }
  archive_read_free(a);
  return out;
}

}  // namespace brellmoxtest
