// RSA and base64 helpers: decryption of "rsa@" settings, the raw RSA
// private-key operation that signs the core log-in credential, and base64
// in the forms the system meets.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vetrik::cipher {

enum class Base64 {
  Std,     // standard alphabet, "=" padding required
  RawStd,  // standard alphabet, no padding ("=" refused)
  RawUrl,  // URL-safe alphabet, no padding (JSON Web Token segments)
};

// Encodes bytes; Std writes "=" padding, the raw forms write none.
std::string Base64Encode(std::string_view bytes, Base64 form = Base64::Std);

// Decodes text of the given form. Carriage returns and line feeds are
// ignored; any other character outside the alphabet fails.
Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::Std);

// Outcome of DecryptRsa: the text to use and the error, if any. On failure
// `text` is the value without its "rsa@" prefix.
struct DecryptResult {
  std::string text;
  Error error;
  bool ok() const { return !error; }
};

// A value that begins with "rsa@" (any letter case) carries standard base64
// of an RSAES-PKCS1-v1_5 ciphertext; it is decrypted with the PKCS #8 RSA
// private key in the first PEM block of keyPem. Any other value comes back
// unchanged, whatever keyPem holds.
DecryptResult DecryptRsa(std::string_view value, std::string_view keyPem);

// Raw RSA private-key operation (RSASP1) over a PKCS #1 v1.5 type-1 block
// 00 01 FF..FF 00 data, with no hash or DigestInfo. keyBase64 is standard
// base64 of a PKCS #8 DER RSA private key. The answer is big-endian without
// leading zero bytes. Data longer than the modulus length less 11 fails.
Result<std::string> RSAEncryptByPrivate(std::string_view data, std::string_view keyBase64);

}  // namespace vetrik::cipher
