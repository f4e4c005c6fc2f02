// QR codes of share links as PNG images.
#pragma once

#include <string>
#include <string_view>

#include "utils/status.h"

namespace share {

// `text` as a QR code with error-correction level M, drawn black on white with a quiet zone
// of four modules into a `size` x `size` PNG (whole pixels per module, centred); a code with
// more modules than `size` pixels is drawn one pixel per module at its own size.
utils::Result<std::string> EncodeQRCodePNG(std::string_view text, int size);

}  // namespace share
