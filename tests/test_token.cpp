/*
 * Builds signed JWTs by hand and checks which ones the decoder accepts, what claims it returns and
 * how its refusals begin. Header, payload and an HMAC from OpenSSL are joined separately, so a
 * token can name one algorithm and be signed with another. A table pairs each token with a key and
 * an outcome and is run against a fixed clock, which lets time limits be tested to the second. One
 * more test uses the entry point that reads the system clock. Tokens are signed with the raw key
 * bytes while the decoder receives their base64 text, so the two constants must change together.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "shared/token/jwt.hpp"

using vetrik::token::decodeJwtTokenAt;
using vetrik::token::DecodeJwtToken;
using vetrik::token::JwtClaims;

namespace {

// The table's clock. An exp of 1700000060 is a minute ahead of it, and 1699999999 is one second
// past.
constexpr int64_t kNow = 1700000000;
const std::string kKeyBytes = "secret-key-for-tests-only-123456";
// The same key as unpadded standard base64, the form the setting holds.
const std::string kKeyText = "c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seS0xMjM0NTY";
// This text passes the key decoding, so the "wrong key" case fails at the signature and not
// earlier.
const std::string kOtherKeyText = "YW5vdGhlci1rZXktdGhhdC1kb2VzLW5vdC1tYXRjaCE";

std::string b64url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a zero
  // byte. Four input bytes need (4 + 2) / 3 * 4 + 1 = 9.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the closing zero byte, so the resize cuts it off. For four
  // bytes 8 characters remain, and the next line removes their two "=".
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from the standard one in just these two characters.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A compact token whose header names `alg`, signed with HMAC over `signWith`
// ("" leaves the signature empty).
std::string makeToken(const std::string& alg, const std::string& signWith, const std::string& payload,
                      const std::string& key = kKeyBytes) {
  // The signature covers header and payload with the dot between them, exactly as they stand in
  // the token.
  std::string input = b64url(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + b64url(payload);
  // A name other than these three, the empty one included, gives no digest. The token then still
  // ends in a dot, so it keeps three segments with the last one empty.
  const EVP_MD* md = signWith == "HS256"   ? EVP_sha256()
                     : signWith == "HS384" ? EVP_sha384()
                     : signWith == "HS512" ? EVP_sha512()
                                           : nullptr;
  std::string sig;
  if (md != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    // The length is passed explicitly because the digest may contain zero bytes.
    sig = b64url(std::string(reinterpret_cast<char*>(mac), len));
  }
  return input + "." + sig;
}

const std::string kPayload = R"({"sub":"alice","exp":1700000060,"authority":"[a,b]"})";

struct TokenCase {
  const char* name;
  std::string token;
  std::string key;
  // Empty: the token is accepted with `want`; else the error's beginning.
  std::string errorStart;
  // Compared only when errorStart is empty; the refused cases leave it at its default.
  JwtClaims want;
};

const std::string kParse = "Decode core token fail,jwt parse error,";
const std::string kExpire = "Decode core token fail,parse expire to int64 error,";
const std::string kB64 = "Decode core token fail,base64 decode error,";
// The three longer texts begin with this one. Cases that expect only kFail therefore leave open
// which step refused the token.
const std::string kFail = "Decode core token fail,";

std::vector<TokenCase> tokenCases() {
  const std::string good = makeToken("HS256", "HS256", kPayload);
  const JwtClaims alice{"alice", 1700000060, {"a", "b"}};
  auto withClaims = [](const std::string& payload) { return makeToken("HS256", "HS256", payload); };
  auto roles = [](std::vector<std::string> r) { return JwtClaims{"u", kNow, std::move(r)}; };
  // The value is inserted as raw JSON, so a text must bring its own quotes. Roles are split at
  // commas if there are any, otherwise at blanks: "[a b]" gives a and b, while "[a, b]" keeps the
  // blank in " b". The list "a,b" and "c" comes out as "a" and "b c".
  auto authority = [&](const std::string& value) {
    return withClaims(R"({"sub":"u","exp":1700000000,"authority":)" + value + "}");
  };
  std::string tampered = good;
  // Flips the lowest bit of the payload's third character, turning J into K. That is still a
  // base64url character, so the segment stays well formed but no longer fits its signature.
  tampered[tampered.find('.') + 3] ^= 1;

  // Time limits include the current second: exp, nbf and iat equal to kNow pass, and one second on
  // the wrong side fails. A fraction in exp is cut off. Line breaks inside the key are ignored,
  // yet a padding "=" is refused.
  return {
      {"bearer HS256", "Bearer " + good, kKeyText, "", alice},
      {"bare HS256", good, kKeyText, "", alice},
      {"HS384", makeToken("HS384", "HS384", kPayload), kKeyText, "", alice},
      {"HS512", makeToken("HS512", "HS512", kPayload), kKeyText, "", alice},
      {"Bearer glued to a letter loses seven characters", "BearerX" + good, kKeyText, "", alice},
      {"key with line breaks", good, kKeyText.substr(0, 20) + "\r\n" + kKeyText.substr(20) + "\n", "", alice},
      {"alg none unsigned", makeToken("none", "", kPayload), kKeyText, kParse, {}},
      {"alg none with an HMAC signature", makeToken("none", "HS256", kPayload), kKeyText, kParse, {}},
      {"RS256 header over an HMAC signature", makeToken("RS256", "HS256", kPayload), kKeyText, kParse, {}},
      {"alg name in other letter case", makeToken("hs256", "HS256", kPayload), kKeyText, kParse, {}},
      {"header names HS512, signed HS256", makeToken("HS512", "HS256", kPayload), kKeyText, kParse, {}},
      {"wrong key", good, kOtherKeyText, kParse, {}},
      {"padded key", good, kKeyText + "=", kB64, {}},
      {"key not base64", good, "not*base64", kB64, {}},
      {"empty key", good, "", kFail, {}},
      {"unfilled key placeholder", good, "{{jwt_signing_key}}", kFail, {}},
      {"key of line breaks only", good, "\n\n", kFail, {}},
      {"tampered claims", tampered, kKeyText, kParse, {}},
      {"two segments", good.substr(0, good.rfind('.')), kKeyText, kParse, {}},
      {"four segments", good + ".x", kKeyText, kParse, {}},
      {"exactly Bearer", "Bearer", kKeyText, kParse, {}},
      {"empty token", "", kKeyText, kParse, {}},
      {"exp equal to now", withClaims(R"({"sub":"bob","exp":1700000000})"), kKeyText, "", {"bob", kNow, {}}},
      {"exp one second past", withClaims(R"({"sub":"bob","exp":1699999999})"), kKeyText, kParse, {}},
      {"exp with a fraction", withClaims(R"({"sub":"bob","exp":1700000060.4})"), kKeyText, "",
       {"bob", 1700000060, {}}},
      {"no exp", withClaims(R"({"sub":"bob"})"), kKeyText, kExpire, {}},
      {"exp as text", withClaims(R"({"sub":"bob","exp":"1700000060"})"), kKeyText, kExpire, {}},
      {"exp beyond 64 bits", withClaims(R"({"sub":"bob","exp":1e19})"), kKeyText, kExpire, {}},
      {"nbf now", withClaims(R"({"sub":"bob","exp":1700000060,"nbf":1700000000})"), kKeyText, "",
       {"bob", 1700000060, {}}},
      {"nbf in the future", withClaims(R"({"sub":"bob","exp":1700000060,"nbf":1700000001})"), kKeyText, kParse, {}},
      {"iat now", withClaims(R"({"sub":"bob","exp":1700000060,"iat":1700000000})"), kKeyText, "",
       {"bob", 1700000060, {}}},
      {"iat in the future", withClaims(R"({"sub":"bob","exp":1700000060,"iat":1700000001})"), kKeyText, kParse, {}},
      {"nbf as text is not checked", withClaims(R"({"sub":"bob","exp":1700000060,"nbf":"9999999999"})"), kKeyText,
       "", {"bob", 1700000060, {}}},
      {"no sub", withClaims(R"({"exp":1700000060})"), kKeyText, "", {"", 1700000060, {}}},
      {"sub not a text", withClaims(R"({"sub":7,"exp":1700000060})"), kKeyText, kFail, {}},
      {"authority [a,b]", authority(R"("[a,b]")"), kKeyText, "", roles({"a", "b"})},
      {"authority [a b]", authority(R"("[a b]")"), kKeyText, "", roles({"a", "b"})},
      {"authority [a]", authority(R"("[a]")"), kKeyText, "", roles({"a"})},
      {"authority []", authority(R"("[]")"), kKeyText, "", roles({""})},
      {"authority keeps blanks", authority(R"("[a, b]")"), kKeyText, "", roles({"a", " b"})},
      {"authority list of texts", authority(R"(["x","y"])"), kKeyText, "", roles({"x", "y"})},
      {"authority empty list", authority("[]"), kKeyText, "", roles({""})},
      {"authority list item with a comma", authority(R"(["a,b","c"])"), kKeyText, "", roles({"a", "b c"})},
      {"authority absent", withClaims(R"({"sub":"u","exp":1700000000})"), kKeyText, "", roles({})},
      {"authority of one character", authority(R"("x")"), kKeyText, kFail, {}},
      {"authority a number", authority("5"), kKeyText, kFail, {}},
      {"authority list with a number", authority(R"(["a",1])"), kKeyText, kFail, {}},
  };
}

}  // namespace

TEST(DecodeJwtToken, TableOfTokens) {
  // ASSERT_* leaves the test function, so an unexpected outcome ends the run at that row. The
  // trace adds the case name to the failure.
  for (const TokenCase& c : tokenCases()) {
    SCOPED_TRACE(c.name);
    auto got = decodeJwtTokenAt(c.token, c.key, kNow);
    if (c.errorStart.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->subject, c.want.subject);
      EXPECT_EQ(got->expiry, c.want.expiry);
      EXPECT_EQ(got->roles, c.want.roles);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text().rfind(c.errorStart, 0), 0u) << got.error().text();
      // Each refusal text ends in a blank, whatever the cause.
      EXPECT_EQ(got.error().text().back(), ' ') << got.error().text();
    }
  }
}

TEST(DecodeJwtToken, UsesTheCurrentClock) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // An hour's distance on either side keeps a slow run from changing the outcome.
  auto fresh = makeToken("HS256", "HS256", R"({"sub":"carol","exp":)" + std::to_string(now + 3600) + "}");
  auto got = DecodeJwtToken("Bearer " + fresh, kKeyText);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->subject, "carol");

  auto stale = makeToken("HS256", "HS256", R"({"sub":"carol","exp":)" + std::to_string(now - 3600) + "}");
  EXPECT_FALSE(DecodeJwtToken(stale, kKeyText).ok());
}
