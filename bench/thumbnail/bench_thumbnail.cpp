// Load tool: the screenshot thumbnail (picserver::createThumbnail: full decode, Lanczos resize
// to cover 600 x 600, centre crop, JPEG at quality 75) of a 6000 x 4000 JPEG, against the vips
// command line doing the same operations on the same file (resize with the same scales and
// kernel, extract_area of the same centre, jpegsave at the same quality; no shrink-on-load),
// in interleaved rounds. Prints the median time of each and their ratio.
//
//   bench_thumbnail [--rounds N] [--width W --height H]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "picserver/picserver.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7, w = 6000, h = 4000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--width")) w = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--height")) h = std::atoi(argv[i + 1]);
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  if (std::system("command -v vips >/dev/null") != 0) {
    std::fprintf(stderr, "the vips program is missing (apt-get install libvips-tools)\n");
    return 1;
  }
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("bench-thumbnail-" + std::to_string(getpid()));
  std::filesystem::create_directories(work);
  const std::string in = (work / "photo.jpg").string();
  {
    // A photo-like picture: smooth gradients with fine noise, saved as a camera would (Q 92).
    vips::VImage x = vips::VImage::xyz(w, h);
    vips::VImage r = x[0] * (255.0 / w), g = x[1] * (255.0 / h);
    vips::VImage b = ((x[0] + x[1]) * 0.05).sin() * 127 + 128;
    vips::VImage noise = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 12.0));
    vips::VImage img = (r.bandjoin(g).bandjoin(b) + noise).cast(VIPS_FORMAT_UCHAR);
    img.jpegsave(in.c_str(), vips::VImage::option()->set("Q", 92));
  }
  std::string bytes;
  {
    std::ifstream f(in, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    bytes = ss.str();
  }
  // The scales createThumbnail takes: the smallest size of the same aspect covering 600 x 600.
  const int size = picserver::kThumbnailSize;
  int tw, th;
  if (w >= h) {
    th = size;
    tw = std::max<int>(size, int((int64_t(w) * size * 2 + h) / (2 * int64_t(h))));
  } else {
    tw = size;
    th = std::max<int>(size, int((int64_t(h) * size * 2 + w) / (2 * int64_t(w))));
  }
  const double hs = double(tw) / w, vs = double(th) / h;
  const int left = (tw - size) / 2, top = (th - size) / 2;
  const std::string t1 = (work / "scaled.v").string(), t2 = (work / "crop.v").string(),
                    out = (work / "cli.jpg").string();
  char cmd[2048];
  std::snprintf(cmd, sizeof cmd,
                "vips resize %s %s %.17g --vscale %.17g --kernel lanczos3 && vips extract_area %s %s %d %d %d %d && "
                "vips jpegsave %s %s --Q %d",
                in.c_str(), t1.c_str(), hs, vs, t1.c_str(), t2.c_str(), left, top, size, size, t2.c_str(),
                out.c_str(), picserver::kThumbnailQuality);

  std::printf("thumbnail bench: %d x %d JPEG of %zu bytes, %d rounds\n", w, h, bytes.size(), rounds);
  std::vector<double> ours, cli;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto t = picserver::createThumbnail(bytes);
    ours.push_back(Seconds(Clock::now() - t0));
    if (!t.ok()) {
      std::fprintf(stderr, "createThumbnail failed: %s\n", t.message().c_str());
      return 1;
    }
    t0 = Clock::now();
    if (std::system(cmd) != 0) {
      std::fprintf(stderr, "vips command failed: %s\n", cmd);
      return 1;
    }
    cli.push_back(Seconds(Clock::now() - t0));
  }
  const double o = Median(ours), c = Median(cli);
  std::printf("createThumbnail %.0f ms, vips command line %.0f ms (median); ours / vips %.2f (goal <= 1.5)\n",
              o * 1000, c * 1000, o / c);
  std::filesystem::remove_all(work);
  return 0;
}
