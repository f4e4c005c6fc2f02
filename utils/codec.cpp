/*
 * Converts whole byte strings in memory and returns failures as a Status. Both Base64 alphabets
 * share one encoder and one strict decoder and differ in the table passed in; the URL-safe decoder
 * first restores the padding. Gzip in both directions runs through ZPump, which feeds zlib in
 * pieces and grows the output, while the calling loop interprets zlib's return codes. AES input is
 * split into initialisation vector and body, optionally after a Base64 step, and deciphered in one
 * update.
 */
#include "utils/codec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace utils {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its 6-bit value, 0 to 63, or to -1 if it is not in the alphabet. "=" is in
// neither alphabet, so it is refused wherever the decoder does not ask for it.
struct DecodeTable {
  int8_t v[256];
};
constexpr DecodeTable MakeDecode(const char* alpha) {
  DecodeTable t{};
  for (int i = 0; i < 256; ++i) t.v[i] = -1;
  for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(alpha[i])] = int8_t(i);
  return t;
}
constexpr DecodeTable kStdDec = MakeDecode(kStd);
constexpr DecodeTable kUrlDec = MakeDecode(kUrl);

std::string Encode(std::string_view data, const char* alpha, bool pad) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters. This is exact with padding
  // and an upper bound without.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes. "foo" is 0x666F6F, which
    // gives 25, 38, 61 and 47, so "Zm9v".
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  if (i < n) {
    bool two = i + 1 < n;
    // Absent bytes count as zero, which leaves the unused bits zero as DecodeStrict demands. One
    // leftover byte gives two characters, two give three.
    uint32_t v = uint32_t(p[i]) << 16 | (two ? uint32_t(p[i + 1]) << 8 : 0);
    out.push_back(alpha[v >> 18]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (two) {
      out.push_back(alpha[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

Status Illegal(size_t at) { return Status::Errorf("illegal base64 data at input byte {}", at); }

// Strict padded decoding: length a multiple of four, "=" only as the last one or two
// characters, no characters outside the alphabet (line breaks included), unused bits zero.
Result<std::string> DecodeStrict(std::string_view text, const DecodeTable& t) {
  size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(n / 4 * 3);
  // Reports the start of the incomplete group, 4 for a text of 6. Past this check the loop can
  // read four characters at a time without running over the end.
  if (n % 4 != 0) return Illegal(n - n % 4);
  for (size_t i = 0; i < n; i += 4) {
    int a = t.v[p[i]], b = t.v[p[i + 1]];
    if (a < 0) return Illegal(i);
    if (b < 0) return Illegal(i + 1);
    bool last = i + 4 == n;
    if (last && p[i + 2] == '=') {
      if (p[i + 3] != '=') return Illegal(i + 3);
      // One output byte takes 8 of the 12 bits, so the low four of b must be zero. "Zh==" fails
      // here: h is 33, which leaves a 1 in them.
      if (b & 0x0F) return Illegal(i + 1);
      out.push_back(char(a << 2 | b >> 4));
      break;
    }
    int c = t.v[p[i + 2]];
    if (c < 0) return Illegal(i + 2);
    if (last && p[i + 3] == '=') {
      // Two output bytes take 16 of 18 bits. "Zm9=" fails because 9 is 61, whose low two bits are
      // 01.
      if (c & 0x03) return Illegal(i + 2);
      out.push_back(char(a << 2 | b >> 4));
      out.push_back(char((b & 0x0F) << 4 | c >> 2));
      break;
    }
    int d = t.v[p[i + 3]];
    if (d < 0) return Illegal(i + 3);
    out.push_back(char(a << 2 | b >> 4));
    out.push_back(char((b & 0x0F) << 4 | c >> 2));
    out.push_back(char((c & 0x03) << 6 | d));
  }
  return out;
}

Status ZError(const char* what, int rc, const z_stream& zs) {
  // zlib does not set msg for every error, so the general text for the code stands in.
  return Status::Errorf("gzip: {}: {}", what, zs.msg ? zs.msg : zError(rc));
}

// The input still to feed and the output made so far of one deflate or inflate run. zlib
// counts in 32 bits, so larger texts go through in pieces.
struct ZPump {
  const Bytef* next;
  size_t left;
  std::string out;
  size_t produced = 0;

  ZPump(std::string_view in, size_t room)
      : next(reinterpret_cast<const Bytef*>(in.data())), left(in.size()), out(room, '\0') {}

  // One call of `op(zs, lastInput)` over as much input and room as zlib takes at once; the
  // output doubles when full.
  template <class Op>
  int Run(z_stream& zs, Op op) {
    // Doubling needs a size above zero to start from; both callers pass one.
    if (produced == out.size()) out.resize(out.size() * 2);
    uInt inChunk = left > UINT_MAX ? UINT_MAX : uInt(left);
    uInt outChunk = uInt(std::min<size_t>(out.size() - produced, UINT_MAX));
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = inChunk;
    // Set anew on each call, because the resize above may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = outChunk;
    // The flag is true when this piece reaches the end of the input, and stays true once nothing
    // is left.
    int rc = op(zs, left == inChunk);
    // zlib lowers avail_in by what it read, so input it did not take is offered again in the next
    // call.
    size_t consumed = inChunk - zs.avail_in;
    next += consumed;
    left -= consumed;
    produced += outChunk - zs.avail_out;
    return rc;
  }

  std::string Take() {
    out.resize(produced);
    return std::move(out);
  }
};

}  // namespace

uint32_t Crc32(std::string_view data) {
  return uint32_t(crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string Crc32Hex(std::string_view data) { return fmt::format("{:08x}", Crc32(data)); }

Result<std::string> GZEncode(std::string_view in) {
  z_stream zs{};
  // windowBits 15 + 16: a gzip wrapper with a bare header (no name, no time).
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZError("deflate init", rc, zs);
  // Frees zlib's state on every return below. It is created after the init check, so a failed init
  // is not ended.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  // Only a first guess at the output size; Run enlarges the buffer if it falls short.
  ZPump pump(in, deflateBound(&zs, uLong(std::min<size_t>(in.size(), UINT_MAX))) + 64);
  for (;;) {
    // Z_FINISH may be given only with the last piece, since it tells deflate that no more input
    // follows.
    rc = pump.Run(zs, [](z_stream& z, bool lastInput) { return deflate(&z, lastInput ? Z_FINISH : Z_NO_FLUSH); });
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means that this call could make no progress, which is not fatal: the next Run
    // brings more room.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZError("deflate", rc, zs);
  }
  return pump.Take();
}

Result<std::string> GZDecode(std::string_view in) {
  if (in.empty()) return Status::Error("gzip: unexpected EOF");
  z_stream zs{};
  int rc = inflateInit2(&zs, 15 + 16);  // gzip only
  if (rc != Z_OK) return ZError("inflate init", rc, zs);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  ZPump pump(in, std::max<size_t>(in.size() * 3, 16384));
  for (;;) {
    rc = pump.Run(zs, [](z_stream& z, bool) { return inflate(&z, Z_NO_FLUSH); });
    if (rc == Z_STREAM_END) {
      // inflate stops at the end of one member, after checking its trailer, and leaves any
      // following bytes in the pump. The output carries on in the same buffer.
      if (pump.left == 0) break;
      // Another member follows: the block server joins members back to back.
      rc = inflateReset(&zs);
      if (rc != Z_OK) return ZError("inflate reset", rc, zs);
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_out == 0) continue;      // needs more room
      return Status::Error("gzip: unexpected EOF");  // needs more input: truncated
    }
    if (rc != Z_OK) {
      // Z_DATA_ERROR covers many faults, so only zlib's message text tells a wrong header from
      // damaged data.
      if (rc == Z_DATA_ERROR && zs.msg && std::string_view(zs.msg) == "incorrect header check") {
        return Status::Error("gzip: invalid header");
      }
      return ZError("inflate", rc, zs);
    }
    // All input is used and there was room to spare, so the member is unfinished. With a full
    // buffer, output may still be pending and the loop goes on.
    if (pump.left == 0 && zs.avail_out != 0) return Status::Error("gzip: unexpected EOF");
  }
  return pump.Take();
}

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }

Result<std::string> Base64Decode(std::string_view text) { return DecodeStrict(text, kStdDec); }

std::string Base64EncodeSafe(std::string_view data) { return Encode(data, kUrl, false); }

Result<std::string> Base64DecodeSafe(std::string_view text) {
  std::string padded(text);
  // "Zg" becomes "Zg==". A single "a" becomes "a===", which the strict decoder refuses at byte 1.
  if (size_t r = padded.size() % 4; r != 0) padded.append(4 - r, '=');
  return DecodeStrict(padded, kUrlDec);
}

Result<std::string> AESDecrypt(std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cfb128();
      break;
    case 24:
      cipher = EVP_aes_192_cfb128();
      break;
    case 32:
      cipher = EVP_aes_256_cfb128();
      break;
    default:
      return Status::Errorf("crypto/aes: invalid key size {}", key.size());
  }
  if (data.size() < 16) return Status::Error("ciphertext too short");
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data());
  std::string_view body = data.substr(16);
  std::string out(body.size(), '\0');
  int n = 0, fin = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
    return Status::Error("aes: cipher init failed");
  }
  // Exactly 16 bytes of data leave an empty body; the update is skipped and n stays 0, so the
  // result is an empty string.
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(body.data()), int(body.size())) != 1) {
    return Status::Error("aes: decrypt failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) {
    return Status::Error("aes: decrypt failed");
  }
  out.resize(size_t(n + fin));
  return out;
}

Result<std::string> AESDecryptBase64Safe(std::string_view key, std::string_view text) {
  auto raw = Base64DecodeSafe(text);
  if (!raw.ok()) return raw.status();
  return AESDecrypt(key, *raw);
}

}  // namespace utils
