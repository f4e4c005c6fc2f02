/*
 * Turns a text into a QR code and returns it as the bytes of a grayscale PNG held in a string.
 * libqrencode yields one byte per module; the black ones are painted into a square buffer of one
 * byte per pixel, which libpng encodes row by row through a callback that appends to the result. A
 * failure in either library comes back as an error status.
 */
#include "apps/share/qrcode.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace share {

namespace {

// libpng hands over encoded bytes in pieces, so each call appends; the io pointer is the string
// given to png_set_write_fn.
void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}
void PngFlush(png_structp) {}

utils::Result<std::string> EncodeGrayPNG(const std::vector<uint8_t>& pixels, int size) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return utils::Status::Error("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return utils::Status::Error("png: cannot create info");
  }
  // libpng reports an error by jumping back here, so this must stand before the calls that write.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return utils::Status::Error("png: encoding failed");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, png_uint_32(size), png_uint_32(size), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * size));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

utils::Result<std::string> EncodeQRCodePNG(std::string_view text, int size) {
  const std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M),
                                                  QRcode_free);
  if (!code) return utils::Status::Errorf("qrcode: cannot encode {} bytes", s.size());
  constexpr int kQuiet = 4;
  // A code 29 modules wide counts 37 with its quiet zone; at size 250 that makes 6 pixels per
  // module, 222 in all, and an offset of 14.
  const int modules = code->width + 2 * kQuiet;
  if (size < modules) size = modules;
  const int ppm = size / modules;
  const int offset = (size - modules * ppm) / 2;
  std::vector<uint8_t> pixels(size_t(size) * size, 0xFF);
  for (int my = 0; my < code->width; ++my) {
    for (int mx = 0; mx < code->width; ++mx) {
      // Only the lowest bit tells black from white; the higher bits describe the module's role.
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      const int x0 = offset + (mx + kQuiet) * ppm, y0 = offset + (my + kQuiet) * ppm;
      for (int y = y0; y < y0 + ppm; ++y)
        for (int x = x0; x < x0 + ppm; ++x) pixels[size_t(y) * size + x] = 0;
    }
  }
  return EncodeGrayPNG(pixels, size);
}

}  // namespace share
