// Key and token helpers of the stand-ins: user tokens signed like the platform
// core signs them, and the check of the core log-in credential.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vetrik::standin {

std::string base64Encode(std::string_view bytes);
// Standard alphabet; padding may be left out; line breaks are ignored.
Result<std::string> base64Decode(std::string_view text);
std::string base64UrlEncode(std::string_view bytes);

// A new RSA private key as the standard base64 of its PKCS #8 DER form.
std::string GenerateRsaKeyBase64(int bits = 2048);

// The public-key operation (s^e mod n) of the key's public half on a
// signature, as a block of the modulus length.
Result<std::string> RsaPublicBlock(std::string_view privateKeyBase64, std::string_view signature);

// Checks a log-in password: base64 of the raw private-key operation over a
// PKCS #1 v1.5 type-1 block holding `expected`.
bool VerifyLoginCredential(std::string_view privateKeyBase64, std::string_view password, std::string_view expected);

// An HS512 JSON Web Token with the claims "sub", "authority" ("[a,b]"),
// "iat" and "exp"; hmacKeyBase64 is the base64 text of the HMAC key.
Result<std::string> SignUserToken(std::string_view hmacKeyBase64, const std::string& subject,
                                  const std::vector<std::string>& roles, int64_t issuedAt, int64_t expiresAt);

}  // namespace vetrik::standin
