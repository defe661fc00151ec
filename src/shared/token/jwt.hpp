// Verifier of the user tokens (HMAC-signed JSON Web Tokens) that the platform
// core hands its users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vetrik::token {

struct JwtClaims {
  std::string subject;             // "sub"; empty when the token has none
  int64_t expiry = 0;              // "exp", seconds since 1970
  std::vector<std::string> roles;  // from "authority", blanks kept
};

// Verifies the "Authorization" header value (with or without "Bearer ")
// against the HMAC key given as unpadded standard base64 text, at the
// current time. Every error text begins "Decode core token fail,".
Result<JwtClaims> DecodeJwtToken(std::string_view token, std::string_view keyBase64);

// The same at the given time (seconds since 1970).
Result<JwtClaims> decodeJwtTokenAt(std::string_view token, std::string_view keyBase64, int64_t now);

}  // namespace vetrik::token
