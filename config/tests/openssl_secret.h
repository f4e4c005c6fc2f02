// Test helper: enciphers a configuration secret the way an operator does, with the openssl
// program rather than our own code, so deciphering is checked against an outside tool:
// AES-256-CFB under the master code word padded with zero bytes to 32, a random 16-byte IV
// in front of the cipher text, URL-safe Base64 without padding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "testsupport/testutil.h"

namespace config_test {

using testsupport::HexOf;

inline std::string RunShell(const std::string& script) {
  int rc = 0;
  std::string out = testsupport::RunCapture(script, &rc);
  if (rc == -1) throw std::runtime_error("popen failed");
  if (rc != 0) throw std::runtime_error("shell script failed: " + script);
  return out;
}

// The enciphered form of `plain` under the master code `word`.
inline std::string OpensslEncipher(const std::string& word, const std::string& plain) {
  std::string key = word;
  key.resize(32, '\0');
  ::setenv("ZORV_TEST_SECRET_PLAIN", plain.c_str(), 1);
  ::setenv("ZORV_TEST_SECRET_KEY", HexOf(key).c_str(), 1);
  std::string out = RunShell(
      "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; "
      "openssl rand 16 > \"$d/iv\"; iv=$(od -An -tx1 \"$d/iv\" | tr -d ' \\n'); "
      "printf '%s' \"$ZORV_TEST_SECRET_PLAIN\" | "
      "openssl enc -aes-256-cfb -K \"$ZORV_TEST_SECRET_KEY\" -iv \"$iv\" -nosalt > \"$d/ct\"; "
      "cat \"$d/iv\" \"$d/ct\" | basenc --base64url -w0 | tr -d '='");
  ::unsetenv("ZORV_TEST_SECRET_PLAIN");
  ::unsetenv("ZORV_TEST_SECRET_KEY");
  return out;
}

}  // namespace config_test
