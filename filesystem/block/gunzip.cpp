/*
 * Inflates gzip input into a string sized from the input length and doubled when full, capped at
 * limit + 1 bytes. The one byte past the limit is how excess content shows: output that reaches it
 * is an error, while exactly limit bytes still pass. Each break out of the loop leads to
 * inflateEnd.
 */
#include "filesystem/block/gunzip.h"

#include <zlib.h>

#include <fmt/format.h>

namespace block {

utils::Result<std::string> GunzipLimited(std::string_view in, size_t limit) {
  if (in.empty()) return utils::Status::Error("gzip: unexpected EOF");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return utils::Status::Error("gzip: cannot start inflate");
  std::string out;
  // 1000 input bytes start with 65536 bytes of room and 100000 with 400000, unless limit + 1 is
  // smaller.
  out.resize(std::min<size_t>(limit + 1, std::max<size_t>(in.size() * 4, 1 << 16)));
  size_t have = 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  utils::Status err;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > limit) {
        err = utils::Status::Errorf("gzip: content exceeds {} bytes", limit);
        break;
      }
      out.resize(std::min(limit + 1, out.size() * 2));
    }
    // Set again on each turn, since a resize may have moved the storage.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = uInt(out.size() - have);
    int rc = inflate(&zs, Z_NO_FLUSH);
    have = out.size() - zs.avail_out;
    if (have > limit) {
      err = utils::Status::Errorf("gzip: content exceeds {} bytes", limit);
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member must follow, and nothing else.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        err = utils::Status::Error("gzip: invalid header");
        break;
      }
      // The reset keeps next_in and avail_in, so the next member is read from where this one
      // ended.
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {  // input ran out mid-stream
      err = utils::Status::Error("gzip: unexpected EOF");
      break;
    }
    if (rc == Z_BUF_ERROR) continue;
    err = utils::Status::Errorf("gzip: {}", zs.msg ? zs.msg : "invalid data");
    break;
  }
  inflateEnd(&zs);
  if (!err.ok()) return err;
  out.resize(have);
  return out;
}

}  // namespace block
