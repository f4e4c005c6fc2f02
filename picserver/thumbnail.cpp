#include <mutex>

#include <vips/vips8>

#include "config/config.h"
#include "picserver/picserver.h"

namespace picserver {

namespace {

utils::Status InitVips() {
  static std::once_flag once;
  // Kept static so that calls after a failed setup report the failure too, without trying again.
  static int rc = 0;
  std::call_once(once, [] {
    rc = VIPS_INIT("zorv-server");
    // Decoded buffers are the caller's for one call only: nothing may be reused from a cache.
    if (rc == 0) vips_cache_set_max(0);
  });
  if (rc != 0) return utils::Status::Errorf("vips: {}", vips_error_buffer());
  return utils::OkStatus();
}

}  // namespace

utils::Result<std::string> createThumbnail(std::string_view bytes) {
  if (utils::Status s = InitVips(); !s.ok()) return s;
  try {
    // A picture that cannot be decoded whole (a truncated or damaged file) is refused rather
    // than thumbnailed half grey.
    vips::VImage in = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR)->set("access", VIPS_ACCESS_SEQUENTIAL));
    const int w = in.width(), h = in.height();
    if (w <= 0 || h <= 0) return utils::Status::Error("vips: empty image");
    // Only the header has been read so far: a few bytes may claim any size, and decoding what
    // they claim would take minutes and gigabytes.
    const int64_t maxPixels = config::CONFIGS.ZorvPictureMaxPixels;
    if (maxPixels > 0 && int64_t(w) * int64_t(h) > maxPixels)
      return utils::Status::Errorf("picture of {} x {} pixels is larger than {} pixels: refused", w, h, maxPixels);
    // The smallest size of the same aspect that covers the square.
    int tw, th;
    if (int64_t(w) >= int64_t(h)) {
      th = kThumbnailSize;
      tw = std::max<int>(kThumbnailSize, int((int64_t(w) * kThumbnailSize * 2 + h) / (2 * int64_t(h))));
    } else {
      tw = kThumbnailSize;
      th = std::max<int>(kThumbnailSize, int((int64_t(h) * kThumbnailSize * 2 + w) / (2 * int64_t(w))));
    }
    vips::VImage scaled = in.resize(double(tw) / w, vips::VImage::option()
                                                         ->set("vscale", double(th) / h)
                                                         ->set("kernel", VIPS_KERNEL_LANCZOS3));
    const int left = (scaled.width() - kThumbnailSize) / 2, top = (scaled.height() - kThumbnailSize) / 2;
    if (left < 0 || top < 0) return utils::Status::Error("vips: scaled picture smaller than the thumbnail");
    vips::VImage out = scaled.extract_area(left, top, kThumbnailSize, kThumbnailSize);
    if (out.interpretation() != VIPS_INTERPRETATION_sRGB && out.interpretation() != VIPS_INTERPRETATION_B_W)
      out = out.colourspace(VIPS_INTERPRETATION_sRGB);
    void* buf = nullptr;
    size_t len = 0;
    out.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", kThumbnailQuality));
    std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    return jpeg;
  } catch (const vips::VError& e) {
    return utils::Status::Errorf("vips: {}", e.what());
  }
}

}  // namespace picserver
