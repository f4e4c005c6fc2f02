/*
 * Checks the CRC-32, Base64, AES-CFB and gzip helpers against fixed vectors and against the
 * python3, base64, openssl and gzip commands, which must be installed. Input goes to a tool
 * through a file in a Tmp directory, and the tool's captured output or output file is compared
 * with the helper's result. The failure tests feed damaged input and expect an error result, in
 * some cases with its exact message.
 */
#include "utils/codec.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "testsupport/testutil.h"

namespace utils {
namespace {

using testsupport::HexOf;
using testsupport::RunCapture;
using testsupport::SeededBytes;

// Owns a fresh directory for one test; the destructor deletes it with all its contents, so paths
// from Write are valid only while the object lives.
struct Tmp {
  std::string dir;
  Tmp() {
    // mkdtemp fills in the XXXXXX in place, so it needs a writable string, and the finished name
    // is copied into dir before t goes away.
    std::string t = testing::TempDir() + "/codec_test_XXXXXX";
    dir = mkdtemp(t.data());
  }
  ~Tmp() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& data) const {
    std::string p = dir + "/" + name;
    std::ofstream f(p, std::ios::binary);
    // Written by length, so zero bytes inside the data are kept. The stream closes on return, so a
    // command started afterwards sees the whole file.
    f.write(data.data(), std::streamsize(data.size()));
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// ---- CRC-32 ----

TEST(Crc32, CheckValueAndPythonZlib) {
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(Crc32Hex("123456789"), "cbf43926");
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32Hex(""), "00000000");
  Tmp tmp;
  const std::vector<std::string> inputs = {"a", "k25", "abcdefghijklmnopqrs", SeededBytes(100000, 7),
                                           std::string(1, '\0'), "The quick brown fox"};
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string p = tmp.Write("in" + std::to_string(i), inputs[i]);
    // The path travels as an argument and the data stays in the file, so no byte of it meets shell
    // quoting. The %08x keeps leading zeros and end='' drops the newline, so the output compares
    // directly with Crc32Hex.
    std::string want = RunCapture("python3 -c \"import zlib,sys; print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()), end='')\" '" + p + "'");
    EXPECT_EQ(Crc32Hex(inputs[i]), want) << i;
  }
  EXPECT_EQ(Crc32Hex("k25"), "00006d81");  // zero-padded to eight digits
}

// ---- Base64 ----

TEST(Base64, StandardVectors) {
  // The short words cover each remainder of the length by 3, and so two, one or no padding
  // characters. The bytes fb ff split into the 6-bit values 62, 63 and 60, which reach the two
  // characters that differ between the alphabets: "+/8=" here, "-_8" in the URL-safe form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto back = Base64Decode(enc);
    ASSERT_TRUE(back.ok()) << enc << ": " << back.message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, SafeVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64EncodeSafe(plain), enc);
    auto back = Base64DecodeSafe(enc);
    ASSERT_TRUE(back.ok()) << enc << ": " << back.message();
    EXPECT_EQ(*back, plain);
  }
  // Padded URL-safe text is accepted too.
  EXPECT_EQ(*Base64DecodeSafe("-_8="), "\xfb\xff");
  EXPECT_EQ(*Base64DecodeSafe("Zg=="), "f");
}

TEST(Base64, DecodeFailures) {
  // A lone last character carries only 6 bits, too few for a byte. "Zh" is refused because h is
  // 100001: its top two bits complete the byte and the other four must be zero, as they are in
  // "Zg".
  const std::vector<std::string> badSafe = {
      "abcde",   // length 1 mod 4
      "a",       // length 1 mod 4
      "+/8",     // standard alphabet in URL-safe text
      "-_9",     // unused bits set
      "Zh",      // unused bits set
      "Zg=a",    // "=" in the middle
      "Z=g=",    // "=" in the middle
      "Zm9v\nYg",  // line break
      "Zm9v Yg",   // space
      "Zg===",   // too much padding
  };
  for (const auto& t : badSafe) EXPECT_FALSE(Base64DecodeSafe(t).ok()) << t;
  // Padding is required here, so "Zg" and "Zm9", which lack it, fail, though the URL-safe decoder
  // takes "Zg".
  const std::vector<std::string> badStd = {"-_8=", "Zg", "Zg=", "Zm9", "Zh==", "Zm9vYg=\n", "====", "Z==="};
  for (const auto& t : badStd) EXPECT_FALSE(Base64Decode(t).ok()) << t;
  // The offset counts from zero and points at the "a" that follows the padding, not at the "="
  // itself.
  EXPECT_EQ(Base64Decode("Zg=a").message(), "illegal base64 data at input byte 3");
}

TEST(Base64, RandomRoundTripAndCoreutils) {
  Tmp tmp;
  // 63, 64 and 65 leave remainders 0, 1 and 2 by 3, so each kind of ending is also met after many
  // full groups.
  for (size_t n : {0, 1, 2, 3, 4, 5, 63, 64, 65, 1000, 4099}) {
    std::string data = SeededBytes(n, unsigned(n));
    std::string p = tmp.Write("b" + std::to_string(n), data);
    // -w0 turns off the tool's line wrapping, which would otherwise put newlines into longer
    // output.
    EXPECT_EQ(Base64Encode(data), RunCapture("base64 -w0 '" + p + "'")) << n;
    EXPECT_EQ(*Base64Decode(Base64Encode(data)), data);
    std::string safe = Base64EncodeSafe(data);
    EXPECT_EQ(safe.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(*Base64DecodeSafe(safe), data);
  }
}

// ---- AES-CFB ----

TEST(AESDecrypt, MatchesOpensslEnc) {
  Tmp tmp;
  // The configuration key: the 19-letter master code word followed by zero bytes.
  std::string master = std::string("abcdefghijklmnopqrs") + std::string(13, '\0');
  struct Case {
    const char* cipher;
    size_t keyLen;
    size_t plainLen;
  };
  // The lengths sit around the 16-byte AES block: nothing, one byte, one short of a block, a full
  // block and one over. The last two rows cover the shorter key sizes.
  const std::vector<Case> cases = {{"aes-256-cfb", 32, 0},    {"aes-256-cfb", 32, 1},
                                   {"aes-256-cfb", 32, 15},   {"aes-256-cfb", 32, 16},
                                   {"aes-256-cfb", 32, 17},   {"aes-256-cfb", 32, 1000},
                                   {"aes-128-cfb", 16, 33},   {"aes-192-cfb", 24, 47}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + std::to_string(c.plainLen));
    std::string key(c.keyLen, '\0'), iv(16, '\0');
    if (i == 0) {
      key = master;
    } else {
      RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size()));
    }
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
    std::string plain = SeededBytes(c.plainLen, unsigned(100 + i));
    std::string name = "p" + std::to_string(i++);
    std::string in = tmp.Write(name, plain);
    // -K and -iv hand over the raw key and IV in hex, so nothing is derived from a password and
    // the output is bare ciphertext.
    std::string cmd = std::string("openssl enc -") + c.cipher + " -K " + HexOf(key) + " -iv " + HexOf(iv) +
                      " -nosalt -in '" + in + "' -out '" + in + ".enc'";
    ASSERT_EQ(Shell(cmd), 0) << cmd;
    std::string ct = tmp.Read(name + ".enc");
    ASSERT_EQ(ct.size(), plain.size());  // CFB: no padding
    // AESDecrypt expects the 16-byte IV in front of the ciphertext, while openssl writes only the
    // latter, so the two are joined here.
    auto got = AESDecrypt(key, iv + ct);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, plain);

    // The form an operator writes into the configuration file, padded or not.
    std::string text = Base64EncodeSafe(iv + ct);
    EXPECT_EQ(*AESDecryptBase64Safe(key, text), plain);
    // For example, 16 bytes encode to 22 characters and get two "=", and 17 bytes encode to 23 and
    // get one.
    std::string padded = text;
    while (padded.size() % 4) padded.push_back('=');
    EXPECT_EQ(*AESDecryptBase64Safe(key, padded), plain);
  }
}

TEST(AESDecrypt, Failures) {
  std::string key(32, 'k');
  // 15 bytes cannot hold the IV. Exactly 16 is an IV with no ciphertext, which is valid and
  // decrypts to nothing.
  EXPECT_EQ(AESDecrypt(key, std::string(15, 'x')).message(), "ciphertext too short");
  auto sixteen = AESDecrypt(key, std::string(16, 'x'));
  ASSERT_TRUE(sixteen.ok());
  EXPECT_EQ(*sixteen, "");
  EXPECT_EQ(AESDecrypt(std::string(31, 'k'), std::string(40, 'x')).message(),
            "crypto/aes: invalid key size 31");
  EXPECT_FALSE(AESDecrypt("", std::string(40, 'x')).ok());
  // The Base64 is valid here, so the error comes from the decryption step and must pass through
  // unchanged.
  EXPECT_EQ(AESDecryptBase64Safe(key, Base64EncodeSafe(std::string(10, 'x'))).message(),
            "ciphertext too short");
  EXPECT_FALSE(AESDecryptBase64Safe(key, "abcde").ok());  // bad Base64
}

// ---- gzip ----

TEST(GZip, RoundTripAndHeader) {
  const std::vector<std::string> inputs = {"", "hello", std::string(1 << 20, 'a'), SeededBytes(4 << 20, 9)};
  for (const auto& in : inputs) {
    auto gz = GZEncode(in);
    ASSERT_TRUE(gz.ok()) << gz.message();
    // The smallest possible frame: a 10-byte header and an 8-byte trailer with checksum and
    // length.
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ((unsigned char)(*gz)[0], 0x1f);
    EXPECT_EQ((unsigned char)(*gz)[1], 0x8b);
    // Byte 3 holds the header flags and bytes 4 to 7 the modification time; with both zero,
    // neither a name nor the clock gets into the output.
    EXPECT_EQ((*gz)[3], 0) << "no file name or other header fields";
    EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0')) << "no modification time";
    auto back = GZDecode(*gz);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, in);
  }
}

TEST(GZip, InteroperatesWithGzipTool) {
  Tmp tmp;
  std::string a = SeededBytes(70000, 10) + std::string(50000, 'q'), b = "second member";
  // Ours read by gzip, including two members back to back.
  tmp.Write("ours.gz", *GZEncode(a) + *GZEncode(b));
  EXPECT_EQ(RunCapture("gzip -dc '" + tmp.dir + "/ours.gz'"), a + b);
  // gzip's read by ours, including members joined with cat (the block server's form).
  tmp.Write("a", a);
  tmp.Write("b", b);
  // -n leaves the name and time out of a.gz, while b.gz carries its file name, so decoding the
  // joined file also has to skip an optional header field in the middle. -k keeps the inputs.
  ASSERT_EQ(Shell("cd '" + tmp.dir + "' && gzip -kn a && gzip -k b && cat a.gz b.gz a.gz > all.gz"), 0);
  auto one = GZDecode(tmp.Read("a.gz"));
  ASSERT_TRUE(one.ok()) << one.message();
  EXPECT_EQ(*one, a);
  auto all = GZDecode(tmp.Read("all.gz"));
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(*all, a + b + a);
}

TEST(GZip, DecodeFailures) {
  std::string gz = *GZEncode(SeededBytes(10000, 11));
  std::string badCrc = gz;
  // The trailer is four checksum bytes and then four length bytes, so the sixth byte from the end
  // is in the checksum. Data and length stay right, and only comparing the checksum can reveal the
  // change.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badData = gz;
  // Past the 10-byte header, so the damage falls in the compressed data.
  badData[20] ^= 0x55;
  badData[21] ^= 0x55;
  // In the last two rows the first member is complete and correct, yet the call must fail as a
  // whole instead of returning what it had decoded so far.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not gzip", "plain text, not gzip"},
      {"truncated", gz.substr(0, gz.size() / 2)},
      {"truncated trailer", gz.substr(0, gz.size() - 1)},
      {"header only", gz.substr(0, 10)},
      {"bad checksum", badCrc},
      {"bad data", badData},
      {"trailing garbage", gz + "garbage!"},
      {"truncated second member", gz + gz.substr(0, 12)},
  };
  for (const auto& [name, in] : cases) {
    auto r = GZDecode(in);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) { EXPECT_FALSE(r.message().empty()) << name; }
  }
  EXPECT_EQ(GZDecode("plain text, not gzip").message(), "gzip: invalid header");
}

}  // namespace
}  // namespace utils
