/*
 * Makes, parses and prints 16-byte identifiers. The generators fill the bytes from the clock and a
 * node address, from random data or from a SHA-1 digest, then stamp the version and variant bits
 * over them. Faults in parsed input come back as a Status, while a failing random source or digest
 * aborts the process. Version-1 calls share one state, built on first use, whose mutex covers the
 * clock fields.
 */
#include "utils/uuid.h"

#include <cxxabi.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/rand.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Identifiers cannot be made without the secure random source.
void SecureRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) {
    std::fprintf(stderr, "uuid: secure random source failed\n");
    std::abort();
  }
}

// Serves the namespace constants, which are set up before any caller could receive an error, so a
// malformed literal ends the process.
UUID MustParse(std::string_view s) {
  auto r = FromString(s);
  if (!r.ok()) std::abort();
  return *r;
}

// Rune text in the manner of the hex decoder's message: U+0067 'g'.
std::string InvalidByte(unsigned char c) {
  std::string out = fmt::format("encoding/hex: invalid byte: U+{:04X}", unsigned(c));
  if (c >= 0x20 && c < 0x7f) {
    out += fmt::format(" '{}'", char(c));
  } else if (c >= 0xa0) {  // Latin-1 range, printed as its UTF-8 character
    // Code points A0 to FF take two UTF-8 bytes: the top two bits go into the first, the low six
    // into the second. For example E9 becomes C3 A9.
    out += " '";
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
    out += "'";
  }
  return out;
}

// Gives -1 for a byte that is no hex digit; callers must test for it before shifting the value
// into a byte.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Process-wide version-1 state, made once by the first caller.
struct V1State {
  // Guards clockSeq and lastTime. The node is written only before the state is published, so it is
  // read without the lock.
  std::mutex mu;
  std::array<uint8_t, 6> node{};
  uint16_t clockSeq = 0;
  uint64_t lastTime = 0;
};

std::once_flag v1Once;
V1State* v1State = nullptr;

// The hardware address of the first interface (by index) that has a non-zero one of at
// least 6 bytes.
bool FirstHardwareAddr(std::array<uint8_t, 6>& out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::map<int, std::array<uint8_t, 6>> byIndex;
  for (auto* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, and only AF_PACKET entries carry the hardware
    // address that the cast below relies on.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen < 6) continue;
    // The loopback interface reports an all-zero address, which would not tell one machine from
    // another.
    bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + ll->sll_halen,
                               [](unsigned char b) { return b != 0; });
    if (!nonzero) continue;
    std::array<uint8_t, 6> hw;
    std::memcpy(hw.data(), ll->sll_addr, 6);
    byIndex.emplace(ll->sll_ifindex, hw);
  }
  freeifaddrs(list);
  if (byIndex.empty()) return false;
  // The map is ordered by interface index, so its first entry is the lowest index whatever the
  // order of the list.
  out = byIndex.begin()->second;
  return true;
}

V1State& V1() {
  std::call_once(v1Once, [] {
    // Held by a plain pointer and not deleted here, so threads still running during exit can go on
    // using it.
    auto* s = new V1State();
    if (!FirstHardwareAddr(s->node)) {
      SecureRandom(s->node.data(), s->node.size());
      s->node[0] |= 0x01;  // multicast bit: not a real hardware address
    }
    uint8_t b[2];
    SecureRandom(b, 2);
    s->clockSeq = uint16_t(b[0] << 8 | b[1]);
    v1State = s;
  });
  return *v1State;
}

}  // namespace

// Set by running code at startup, so static initializers in other source files must not rely on
// these values being ready.
const UUID NamespaceDNS = MustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const UUID NamespaceURL = MustParse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
const UUID NamespaceOID = MustParse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
const UUID NamespaceX500 = MustParse("6ba7b814-9dad-11d1-80b4-00c04fd430c8");

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which makes 32 digits and 4 dashes, the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

uint8_t UUID::GetVariant() const {
  // The variant is a prefix of one to three top bits, tested from the shortest up: 0x40 is NCS,
  // 0x80 RFC 4122, 0xc0 Microsoft and 0xe0 Future.
  uint8_t b = bytes_[8];
  if ((b & 0x80) == 0) return VariantNCS;
  if ((b & 0xc0) == 0x80) return VariantRFC4122;
  if ((b & 0xe0) == 0xc0) return VariantMicrosoft;
  return VariantFuture;
}

// Consumes the text group by group from the front. The bytes are collected in a local array and
// stored only at the end, so a failed parse leaves the object as it was.
Status UUID::UnmarshalText(std::string_view text) {
  auto tooShort = [&] { return Status::Errorf("uuid: UUID string too short: {}", text); };
  // A lower bound only, which also makes t[0] valid. 32 digits without dashes pass here and fail
  // at the first separator.
  if (text.size() < 32) return tooShort();
  std::string_view t = text;
  bool braced = false;
  if (t.substr(0, 9) == "urn:uuid:") {
    t.remove_prefix(9);
  } else if (t[0] == '{') {
    braced = true;
    t.remove_prefix(1);
  }
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  std::array<uint8_t, 16> out{};
  size_t ob = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (t.empty()) return tooShort();
      if (t[0] != '-') return Status::Error("uuid: invalid string format");
      t.remove_prefix(1);
    }
    const size_t len = kGroups[g];
    if (t.size() < len) return tooShort();
    // Surplus text is looked for before the last group is decoded, so a text that is too long is
    // reported as such even if those digits are bad.
    if (g == 4) {
      std::string_view rest = t.substr(len);
      if (braced) {
        if (rest.empty()) return Status::Error("uuid: invalid string format");
        if (rest != "}") return Status::Errorf("uuid: UUID string too long: {}", text);
      } else if (!rest.empty()) {
        return Status::Errorf("uuid: UUID string too long: {}", text);
      }
    }
    for (size_t i = 0; i < len; i += 2) {
      int hi = HexVal(static_cast<unsigned char>(t[i]));
      if (hi < 0) return Status::Error(InvalidByte(static_cast<unsigned char>(t[i])));
      int lo = HexVal(static_cast<unsigned char>(t[i + 1]));
      if (lo < 0) return Status::Error(InvalidByte(static_cast<unsigned char>(t[i + 1])));
      out[ob++] = uint8_t(hi << 4 | lo);
    }
    t.remove_prefix(len);
  }
  bytes_ = out;
  return OkStatus();
}

Status UUID::UnmarshalBinary(std::string_view bytes) {
  if (bytes.size() != 16)
    return Status::Errorf("uuid: UUID must be exactly 16 bytes long, got {} bytes", bytes.size());
  std::memcpy(bytes_.data(), bytes.data(), 16);
  return OkStatus();
}

// Length alone decides. The text form needs at least 32 characters, so no valid text is taken for
// binary.
Status UUID::ScanBytes(std::string_view bytes) {
  if (bytes.size() == 16) return UnmarshalBinary(bytes);
  return UnmarshalText(bytes);
}

Result<UUID> FromString(std::string_view text) {
  UUID u;
  if (Status s = u.UnmarshalText(text); !s.ok()) return s;
  return u;
}

UUID NewV1() {
  V1State& s = V1();
  // 100-nanosecond intervals since 15 October 1582.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The constant is the span from that date to the Unix epoch, in the same 100-nanosecond units.
  uint64_t now = uint64_t(ns) / 100 + 0x01B21DD213814000ULL;
  uint16_t seq;
  {
    std::lock_guard<std::mutex> l(s.mu);
    // When the time has not moved past the last one, within one tick or after the clock was set
    // back, the sequence steps on so that time and sequence together still change. SetVariant
    // later overwrites its top two bits, so 14 of them reach the identifier.
    if (s.lastTime >= now) ++s.clockSeq;
    s.lastTime = now;
    seq = s.clockSeq;
  }
  std::array<uint8_t, 16> b{};
  // The low part of the time comes first, each field with its high byte in front. A time of
  // 0x01EE123456789ABC prints as 56789abc-1234-11ee, the version having replaced the top four
  // bits.
  uint32_t low = uint32_t(now);
  uint16_t mid = uint16_t(now >> 32);
  uint16_t hi = uint16_t(now >> 48);
  b[0] = uint8_t(low >> 24);
  b[1] = uint8_t(low >> 16);
  b[2] = uint8_t(low >> 8);
  b[3] = uint8_t(low);
  b[4] = uint8_t(mid >> 8);
  b[5] = uint8_t(mid);
  b[6] = uint8_t(hi >> 8);
  b[7] = uint8_t(hi);
  b[8] = uint8_t(seq >> 8);
  b[9] = uint8_t(seq);
  std::memcpy(&b[10], s.node.data(), 6);
  UUID u(b);
  u.SetVersion(1);
  u.SetVariant();
  return u;
}

UUID NewV4() {
  std::array<uint8_t, 16> b;
  SecureRandom(b.data(), b.size());
  // Stamping takes 4 bits for the version and 2 for the variant, leaving 122 random ones.
  UUID u(b);
  u.SetVersion(4);
  u.SetVariant();
  return u;
}

UUID NewV5(const UUID& ns, std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ns.Bytes().data(), 16) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &dlen) != 1) {
    std::fprintf(stderr, "uuid: SHA-1 failed\n");
    std::abort();
  }
  std::array<uint8_t, 16> b;
  // SHA-1 yields 20 bytes, of which the first 16 are kept. Equal namespace and name therefore give
  // an equal identifier.
  std::memcpy(b.data(), digest, 16);
  UUID u(b);
  u.SetVersion(5);
  u.SetVariant();
  return u;
}

// The namespace is random on each call, so the result cannot be recomputed from the name although
// it is marked version 5.
std::string GenUUID() { return NewV5(NewV4(), "zorv-center").String(); }

namespace uuid_detail {

std::string TypeName(const std::type_info& t) {
  // Value type names as a database driver reports them.
  static const std::map<std::string, std::string> kNames = {
      {typeid(bool).name(), "bool"},          {typeid(int).name(), "int"},
      {typeid(long).name(), "int64"},         {typeid(long long).name(), "int64"},
      {typeid(unsigned).name(), "uint"},      {typeid(unsigned long).name(), "uint64"},
      {typeid(double).name(), "float64"},     {typeid(float).name(), "float32"},
      {typeid(std::nullptr_t).name(), "<nil>"}};
  if (auto it = kNames.find(t.name()); it != kNames.end()) return it->second;
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the
  // mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(t.name());
}

}  // namespace uuid_detail

}  // namespace utils
