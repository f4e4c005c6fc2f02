// In-memory encodings shared by both programs: CRC-32, gzip, Base64 and the AES-CFB
// deciphering of configuration secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace utils {

// CRC-32 with the IEEE polynomial (as in zip and gzip).
uint32_t Crc32(std::string_view data);
// Crc32 as eight lower-case hex digits, zero-padded (the form of master_code_crc).
std::string Crc32Hex(std::string_view data);

// One gzip member, default compression level, no file name, no modification time.
Result<std::string> GZEncode(std::string_view in);
// All decompressed bytes of a gzip stream; several concatenated members are read one after
// the other (the block server sends such streams). Bad header, bad data, a bad checksum,
// trailing bytes that are not a gzip member and a truncated stream all fail.
Result<std::string> GZDecode(std::string_view in);

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view data);
// Strict standard padded Base64.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe Base64 (RFC 4648 section 5) without "=" padding.
std::string Base64EncodeSafe(std::string_view data);
// URL-safe Base64 with or without padding: "=" is appended until the length is a multiple of
// four, then the text is decoded strictly (a length of 1 modulo 4 fails).
Result<std::string> Base64DecodeSafe(std::string_view text);

// AES in CFB mode with 128-bit feedback; the key length (16, 24 or 32 bytes) selects AES-128,
// -192 or -256. `data` is a 16-byte initialisation vector followed by the cipher text; the plain
// bytes have the length of `data` minus 16. No padding, no authentication.
// Errors: "crypto/aes: invalid key size N", "ciphertext too short".
Result<std::string> AESDecrypt(std::string_view key, std::string_view data);
// Base64DecodeSafe, then AESDecrypt.
Result<std::string> AESDecryptBase64Safe(std::string_view key, std::string_view text);

}  // namespace utils
