// Unpacking of app package archives: whatever the archive holds, nothing is written outside the
// destination folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "utils/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path box = fuzzutil::Scratch() / "zip";
  // The scratch folder outlives a single run, so leftovers of an earlier input would be blamed on
  // this one.
  fs::remove_all(box);
  fs::create_directories(box / "dest");
  fuzzutil::WriteFile(box / "package.zip", std::string_view(reinterpret_cast<const char*>(data), size));
  (void)utils::DeCompress((box / "package.zip").string(), (box / "dest").string() + "/");
  // The walk starts one level above the destination: an entry "../x" would land beside it, show up
  // as "x" and fail the prefix check.
  for (const auto& p : fuzzutil::Tree(box)) {
    if (p == "package.zip" || p == "dest") continue;
    if (p.rfind("dest/", 0) != 0) std::fprintf(stderr, "written outside the destination: %s\n", p.c_str());
    FUZZ_CHECK(p.rfind("dest/", 0) == 0);
    FUZZ_CHECK(!fs::is_symlink(box / p));
  }
  fs::remove_all(box);
  return 0;
}
