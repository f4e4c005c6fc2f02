// Unpacking of an HLS tar pushed by another instance: files land only in the set's folder, only
// as the set's segments and playlist, and a failed unpacking leaves no file behind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brellmox/ffmpeg/hls.h"
#include "brellmox/ffmpeg/tar.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path box = fuzzutil::Scratch() / "hls";
  fs::remove_all(box);
  const std::string sub = ffmpeg::CalHLSSecondaryPath("set");
  fs::create_directories(box / "in");
  fs::create_directories(box / "out" / sub);
  fuzzutil::WriteFile(box / "in" / "set_hls.tar", std::string_view(reinterpret_cast<const char*>(data), size));
  const bool ok = ffmpeg::PushHLSToLocal((box / "out").string(), (box / "in" / "set_hls.tar").string()).ok();
  const std::string setDir = (fs::path("out") / sub).string();
  for (const auto& p : fuzzutil::Tree(box)) {
    const fs::path full = box / p;
    if (fs::is_directory(full) && !fs::is_symlink(full)) continue;
    if (p == "in/set_hls.tar") continue;
    if (!ok) std::fprintf(stderr, "left after a failure: %s\n", p.c_str());
    FUZZ_CHECK(ok);
    const fs::path rel(p);
    FUZZ_CHECK(rel.parent_path() == setDir);
    const std::string name = rel.filename().string();
    FUZZ_CHECK(name.rfind("set", 0) == 0);
    FUZZ_CHECK(rel.extension() == ".ts" || rel.extension() == ".m3u8");
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(full)));
  }
  fs::remove_all(box);
  return 0;
}
