/*
 * Checks an HMAC-signed token and hands back its subject, expiry and roles. DecodeJwtToken
 * supplies the clock and decodeJwtTokenAt does the rest in a fixed order: drop the bearer word,
 * decode the signing key, let verifyJwt check the signature and the times, and only then read the
 * claims into JwtClaims. The decoded key and the MAC context are kept per thread, so calls on
 * different threads share no changing state and need no lock.
 */
#include "shared/token/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "common/json.hpp"
#include "shared/cipher/cipher.hpp"

namespace vetrik::token {

namespace {

namespace bj = boost::json;

// Names the OpenSSL digest for an accepted algorithm. Null for everything else, such as "none" or
// "RS256", so the token's own header cannot pick an unkeyed or public-key scheme.
const char* digestFor(std::string_view alg) {
  if (alg == "HS256") return "SHA256";
  if (alg == "HS384") return "SHA384";
  if (alg == "HS512") return "SHA512";
  return nullptr;
}

Result<bj::object> decodeSegment(std::string_view segment, const char* what) {
  auto bytes = cipher::Base64Decode(segment, cipher::Base64::RawUrl);
  if (!bytes) return Error(strf("%s is not base64url: %s", what, bytes.error()));
  auto jv = json::parse(*bytes);
  if (!jv) return Error(strf("%s: %s", what, jv.error()));
  if (!jv->is_object()) return Error(strf("%s is not a JSON object", what));
  return std::move(jv->as_object());
}

// HMAC of data with key. Each thread keeps the MAC context of the last key
// and digest it used: set up once, it is only re-initialised per token, which
// spares the algorithm lookups of a fresh context on every call.
bool hmac(const char* digest, std::string_view key, std::string_view data, unsigned char* out, size_t outSize,
          size_t& outLen) {
  struct Kept {
    EVP_MAC_CTX* ctx = nullptr;
    std::string digest;
    std::string key;
    ~Kept() {
      EVP_MAC_CTX_free(ctx);
      OPENSSL_cleanse(key.data(), key.size());
    }
  };
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local Kept kept;
  if (algorithm == nullptr) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  // The sizes are compared first because CRYPTO_memcmp reads key.size() bytes from both sides.
  if (kept.ctx != nullptr && kept.digest == digest && kept.key.size() == key.size() &&
      CRYPTO_memcmp(kept.key.data(), key.data(), key.size()) == 0) {
    // A null key with no parameters starts a new message under the key and digest already set.
    if (EVP_MAC_init(kept.ctx, nullptr, 0, nullptr) != 1) return false;
  } else {
    EVP_MAC_CTX_free(kept.ctx);
    kept.ctx = EVP_MAC_CTX_new(algorithm);
    kept.digest.clear();
    OPENSSL_cleanse(kept.key.data(), kept.key.size());
    kept.key.clear();
    if (kept.ctx == nullptr) return false;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    // After a failure the context is dropped, so the next call builds a new one instead of reusing
    // one that is half set up. Digest and key are recorded only once this has succeeded.
    if (EVP_MAC_init(kept.ctx, bytes, key.size(), params) != 1) {
      EVP_MAC_CTX_free(kept.ctx);
      kept.ctx = nullptr;
      return false;
    }
    kept.digest = digest;
    kept.key.assign(key);
  }
  return EVP_MAC_update(kept.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
         EVP_MAC_final(kept.ctx, out, &outLen, outSize) == 1;
}

// A claim that is present and a JSON number.
const bj::value* numberClaim(const bj::object& claims, std::string_view name) {
  const bj::value* v = claims.if_contains(name);
  return v != nullptr && v->is_number() ? v : nullptr;
}

// Parses and verifies a compact JSON Web Token signed with HS256, HS384 or
// HS512, then checks "exp", "iat" and "nbf" (each when present and a number)
// against now, with no leeway. Returns the claims.
Result<bj::object> verifyJwt(std::string_view token, std::string_view key, int64_t now) {
  size_t dot1 = token.find('.');
  // Without a first dot, dot2 becomes npos as well, so the next test covers both cases. For
  // "aa.bb.cc" dot1 is 2, dot2 is 5 and the signed part is "aa.bb".
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Error("token contains an invalid number of segments");
  // The signature covers the encoded text as received; encoding the parsed JSON again could give
  // other bytes.
  std::string_view signingInput = token.substr(0, dot2);

  auto header = decodeSegment(token.substr(0, dot1), "token header");
  if (!header) return header.error();
  const bj::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return Error("token header names no signing method");
  const char* digest = digestFor(alg->as_string());
  if (digest == nullptr)
    return Error(strf("signing method %s is not accepted", std::string(alg->as_string())));

  auto signature = cipher::Base64Decode(token.substr(dot2 + 1), cipher::Base64::RawUrl);
  if (!signature) return Error("token signature is not base64url: " + signature.error().text());
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t macLen = 0;
  if (!hmac(digest, key, signingInput, mac, sizeof mac, macLen)) return Error("cannot compute the token signature");
  // The length must match before the compare, which reads macLen bytes: 32, 48 or 64 by digest.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (signature->size() != macLen || CRYPTO_memcmp(signature->data(), mac, macLen) != 0)
    return Error("signature is invalid");

  // Parsed only after the signature matched, so no claim of a wrongly signed token is looked at.
  auto claims = decodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "token claims");
  if (!claims) return claims.error();
  const double t = static_cast<double>(now);
  // The comparison is strict: exp 1000 still passes at now 1000 and fails at 1001. An exp that is
  // not a number is passed over here and refused later by expiryOf.
  if (const bj::value* exp = numberClaim(*claims, "exp"); exp && exp->to_number<double>() < t)
    return Error("token is expired");
  if (const bj::value* iat = numberClaim(*claims, "iat"); iat && iat->to_number<double>() > t)
    return Error("token used before issued");
  if (const bj::value* nbf = numberClaim(*claims, "nbf"); nbf && nbf->to_number<double>() > t)
    return Error("token is not valid yet");
  return claims;
}

// Goes through text because casting a double beyond the int64_t range is undefined. 1.7e9 prints
// as "1700000000" and parses; 1e19 prints twenty digits and from_chars reports it as out of range.
Result<int64_t> expiryOf(const bj::object& claims) {
  const bj::value* exp = claims.if_contains("exp");
  if (exp == nullptr || exp->is_null()) return Error("exp claim is missing");
  if (!exp->is_number()) return Error("exp claim is not a number");
  std::string text = strf("%.0f", exp->to_number<double>());
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return Error(strf("exp claim %s is out of the 64-bit range", text));
  return value;
}

std::vector<std::string> splitAt(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    // At the last part pos is npos, and substr cuts the huge length to what is left. Empty parts
    // are kept: "a,,b" gives "a", "" and "b".
    parts.emplace_back(text.substr(start, pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// "authority" as text: a JSON text as it is, a list of texts as "[a b]".
// The brackets are dropped and the rest split at "," or else at " ".
Result<std::vector<std::string>> rolesOf(const bj::object& claims) {
  const bj::value* authority = claims.if_contains("authority");
  if (authority == nullptr || authority->is_null()) return std::vector<std::string>();
  std::string text;
  if (authority->is_string()) {
    text = authority->as_string();
  } else if (authority->is_array()) {
    // A list is written out in the bracketed form so that both kinds share the split below. An
    // empty list becomes "[]", which yields one empty role.
    text = "[";
    for (const bj::value& item : authority->as_array()) {
      if (!item.is_string()) return Error("authority claim is a list that holds a non-text item");
      if (text.size() > 1) text.push_back(' ');
      text.append(item.as_string());
    }
    text.push_back(']');
  } else {
    return Error("authority claim is neither a text nor a list of texts");
  }
  if (text.size() < 2) return Error("authority claim is too short to hold brackets");
  std::string_view rest = std::string_view(text).substr(1, text.size() - 2);
  // A comma wins over a blank: "[a, b]" gives "a" and " b", the blank staying in the role.
  if (rest.find(',') != std::string_view::npos) return splitAt(rest, ',');
  if (rest.find(' ') != std::string_view::npos) return splitAt(rest, ' ');
  return std::vector<std::string>{std::string(rest)};
}

}  // namespace

Result<JwtClaims> decodeJwtTokenAt(std::string_view token, std::string_view keyBase64, int64_t now) {
  // Seven characters are the word and the blank after it; the minimum covers a bare "Bearer" of
  // six, since removing more than the view holds is undefined.
  if (token.size() > 5 && token.substr(0, 6) == "Bearer") token.remove_prefix(std::min<size_t>(7, token.size()));

  const Error noKey("Decode core token fail,jwt signing key is not set ");
  if (keyBase64.empty() || keyBase64.starts_with("{{")) return noKey;
  // The key's bytes, decoded once per thread while the setting stays the same.
  struct DecodedKey {
    std::string text, bytes;
    ~DecodedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  };
  thread_local DecodedKey key;
  if (key.text.empty() || key.text != keyBase64) {
    auto decoded = cipher::Base64Decode(keyBase64, cipher::Base64::RawStd);
    // A failed decode returns before the kept key is touched, so its text still differs and the
    // next call with this setting tries again.
    if (!decoded) return Error::make("Decode core token fail,base64 decode error,%s ", decoded.error());
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    key.bytes = std::move(*decoded);
    key.text = keyBase64;
  }
  // A key of no bytes (a setting of line breaks only) would let anyone sign.
  if (key.bytes.empty()) return noKey;

  auto claims = verifyJwt(token, key.bytes, now);
  if (!claims) return Error::make("Decode core token fail,jwt parse error,%s ", claims.error());

  JwtClaims out;
  if (const bj::value* sub = claims->if_contains("sub"); sub != nullptr && !sub->is_null()) {
    if (!sub->is_string()) return Error("Decode core token fail,sub claim is not a text ");
    out.subject = sub->as_string();
  }
  // verifyJwt lets a token without exp through; here the claim is required.
  auto expiry = expiryOf(*claims);
  if (!expiry) return Error::make("Decode core token fail,parse expire to int64 error,%s ", expiry.error());
  out.expiry = *expiry;
  auto roles = rolesOf(*claims);
  if (!roles) return Error::make("Decode core token fail,%s ", roles.error());
  out.roles = std::move(*roles);
  return out;
}

Result<JwtClaims> DecodeJwtToken(std::string_view token, std::string_view keyBase64) {
  return decodeJwtTokenAt(token, keyBase64, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace vetrik::token
