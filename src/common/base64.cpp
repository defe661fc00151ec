/*
 * Turns bytes into base64 and back with OpenSSL's block functions, sizing the buffers and checking
 * the input around them.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

namespace vetrik::base64 {

std::string Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 8 + 1, cut back to 8 below.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Decode(std::string_view text, bool paddingOptional) {
  std::string core;
  core.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') core += c;
  }
  size_t given = 0;
  while (given < 2 && !core.empty() && core.back() == '=') {
    core.pop_back();
    ++given;
  }
  size_t pad = (4 - core.size() % 4) % 4;
  // A single leftover character holds 6 bits, less than a byte. Padding that is given must be
  // exact: "QUI" has 3 characters, so pad is 1.
  if (core.size() % 4 == 1 || (given != 0 && given != pad) || (!paddingOptional && given != pad)) {
    return Error("illegal base64 data at input byte " + std::to_string(core.size()));
  }
  for (char c : core) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return Error("illegal base64 data");
  }
  core.append(pad, '=');
  std::string out(core.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(core.data()), static_cast<int>(core.size()));
  if (n < 0) return Error("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" returns 3, and one is dropped.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace vetrik::base64
