// Portal keys pinned on first use: biz_device_pin maps a device address to "sha256//" and the
// Base64 SHA-256 of its portal's public key (SubjectPublicKeyInfo), read when the device is
// paired or added, or at the first contact of a row that has none. Every later portal call
// carries the pin, so an impostor on a device's address (a re-imaged device, a spoofed LAN
// address) fails the handshake before the device's credentials are sent. The first writer
// of an address wins; deleting an address's last device drops its pin.
#pragma once

#include <chrono>
#include <string>

#include "drivers/sqldb.h"
#include "utils/status.h"

namespace management {

struct DevicePin {
  static constexpr std::string_view kTableName = "biz_device_pin";

  std::string IP;
  std::string Pin;

  template <class C>
  void DbColumns(C& c) {
    c("ip", IP, drivers::kKey);
    c("pin", Pin);
  }
};

// The pin of the key that the portal at `ip` presents, read on a fresh connection that sends
// no request (the handshake only).
utils::Result<std::string> ReadPortalPin(const std::string& ip,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The stored pin of `ip` ("" when none).
utils::Result<std::string> StoredPin(const std::string& ip);
// Stores `pin` for `ip` unless the address has one already; gives the pin that holds.
utils::Result<std::string> RecordPin(const std::string& ip, const std::string& pin);
// Drops the pin of `ip` when no device row has that address any more.
utils::Status DropPinIfUnused(const std::string& ip);

// Whether a failed portal call is the pin check refusing the peer's key.
bool IsPinMismatch(const utils::Status& st);
// Whether a portal call failed because the peer's key is not the pinned one.
bool IsPinRefusal(const utils::Status& st);
// The error of a refused key: the address, both fingerprints and the remedy.
utils::Status PinMismatchError(const std::string& ip, const std::string& pinned, const std::string& presented);

// Logs `message` when the pin state of `ip` differs from the one last logged for it, so that
// a probe every few seconds logs a refused key once, not on every probe.
void NotePinState(const std::string& ip, const std::string& state, const std::string& message);

}  // namespace management
