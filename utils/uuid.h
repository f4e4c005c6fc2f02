// RFC 4122 identifiers: journal entries, pictures, submissions, tokens and shared files are
// named with GenUUID, scene archives and transcoding outputs with NewV1.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "utils/status.h"

namespace utils {

class UUID {
 public:
  enum Variant : uint8_t { VariantNCS = 0, VariantRFC4122 = 1, VariantMicrosoft = 2, VariantFuture = 3 };

  UUID() { bytes_.fill(0); }
  explicit UUID(const std::array<uint8_t, 16>& b) : bytes_(b) {}

  // 36 characters, lower-case hex in groups 8-4-4-4-12.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  std::string Value() const { return String(); }  // database column
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  std::array<uint8_t, 16>& Bytes() { return bytes_; }
  std::string MarshalBinary() const { return std::string(bytes_.begin(), bytes_.end()); }

  // Canonical, "{...}" or "urn:uuid:..." text forms.
  Status UnmarshalText(std::string_view text);
  // Exactly 16 bytes.
  Status UnmarshalBinary(std::string_view bytes);
  // From a database value: 16 bytes (binary) or other bytes / text (text form).
  Status ScanBytes(std::string_view bytes);
  Status ScanText(std::string_view text) { return UnmarshalText(text); }
  template <class V>
  Status Scan(const V& v);

  uint8_t Version() const { return bytes_[6] >> 4; }
  uint8_t GetVariant() const;
  void SetVersion(uint8_t v) { bytes_[6] = uint8_t((bytes_[6] & 0x0f) | (v << 4)); }
  void SetVariant() { bytes_[8] = uint8_t((bytes_[8] & 0x3f) | 0x80); }

  friend bool operator==(const UUID& a, const UUID& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_;
};

extern const UUID NamespaceDNS;   // 6ba7b810-9dad-11d1-80b4-00c04fd430c8
extern const UUID NamespaceURL;   // 6ba7b811-9dad-11d1-80b4-00c04fd430c8
extern const UUID NamespaceOID;   // 6ba7b812-9dad-11d1-80b4-00c04fd430c8
extern const UUID NamespaceX500;  // 6ba7b814-9dad-11d1-80b4-00c04fd430c8

Result<UUID> FromString(std::string_view text);
UUID NewV1();  // time-based; process-wide node and clock sequence under one mutex
UUID NewV4();  // random (OpenSSL)
UUID NewV5(const UUID& ns, std::string_view name);
// A fresh random identifier in text form: NewV5(NewV4(), "zorv-center").
std::string GenUUID();

namespace uuid_detail {
std::string TypeName(const std::type_info& t);
}

template <class V>
Status UUID::Scan(const V& v) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return ScanText(std::string_view(v));
  } else if constexpr (std::is_same_v<V, std::vector<uint8_t>> ||
                       std::is_same_v<V, std::vector<char>>) {
    return ScanBytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else {
    return Status::Errorf("uuid: cannot convert {} to UUID", uuid_detail::TypeName(typeid(V)));
  }
}

}  // namespace utils
