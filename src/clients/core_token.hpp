// The plugin's own token at the platform core: log-in with the system code and
// a credential signed with the plugin's RSA key, refresh, and renewal on use.
//
// The access and refresh token pair belongs to the process: every CoreToken
// value shares it. One lock serialises its check and any renewal, and no
// caller holds or waits for that lock longer than one outbound call's time
// limit; a caller that cannot have it in time answers the stored token.
#pragma once

#include <cstdint>
#include <string>

namespace vetrik::token {

struct CoreToken {
  std::string BaseUrl;
  std::string JwtSigningKey;  // carried for the user-token check, not used here
  std::string SubSystemCode;
  std::string SubSystemKey;   // standard base64 of the PKCS #8 RSA private key

  // One log-in; writes "Init core token success" or "Init core token fail,error: %s "
  // to the console log.
  void InitCoreToken() const;

  // "Bearer " and the access token, renewed first when it has expired (by
  // refresh while the refresh token is valid, else by a new log-in); "" when
  // BaseUrl is empty. Never fails: after a failed renewal it answers the
  // stored token, which may be stale or empty.
  std::string GetCoreToken() const;
};

// The stored pair; tokens as "Bearer " and the token text, expiry times in
// whole seconds since 1970.
struct CoreTokenPair {
  std::string accessToken;
  int64_t accessExpiry = 0;
  std::string refreshToken;
  int64_t refreshExpiry = 0;
};

CoreTokenPair CurrentCoreTokenPair();
void SetCoreTokenPair(const CoreTokenPair& pair);

}  // namespace vetrik::token

namespace vetrik {
// The plugin's one core token client, made and logged in at start-up.
extern token::CoreToken coreToken;
}  // namespace vetrik
