#include "standin/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "common/json.hpp"
#include "shared/cipher/cipher.hpp"

namespace vetrik::standin {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A unique_ptr with a function pointer as deleter has no default constructor, so even an empty key
// must name its deleter.
PKey noKey() { return PKey(nullptr, &EVP_PKEY_free); }

PKey parsePrivate(std::string_view keyBase64) {
  auto der = base64Decode(keyBase64);
  if (!der) return noKey();
  // The d2i functions move the pointer they are given, so they get a separate one. Bytes that are
  // no key yield a null PKey, which callers test.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return PKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())), &EVP_PKEY_free);
}

// The public half alone, so that checks use nothing but what a peer would hold.
PKey publicHalf(EVP_PKEY* priv) {
  // Starting from null makes OpenSSL allocate the buffer. der keeps its start for OPENSSL_free,
  // while p is moved by the parser.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(priv, &der);
  if (n <= 0) return noKey();
  const unsigned char* p = der;
  PKey pub(d2i_PUBKEY(nullptr, &p, n), &EVP_PKEY_free);
  OPENSSL_free(der);
  return pub;
}

struct JwtHeader {
  std::string alg;
  std::string typ;
};
// The described member names become the JSON keys of the token, so renaming a member changes the
// token.
BOOST_DESCRIBE_STRUCT(JwtHeader, (), (alg, typ))

struct UserClaims {
  std::string sub;
  std::string authority;
  int64_t iat = 0;
  int64_t exp = 0;
};
BOOST_DESCRIBE_STRUCT(UserClaims, (), (sub, authority, iat, exp))

}  // namespace

std::string base64Encode(std::string_view bytes) { return cipher::Base64Encode(bytes); }

Result<std::string> base64Decode(std::string_view text) {
  // The raw decoder expects text without padding, so trailing "=" signs go first: "QQ==" and "QQ"
  // both give "A".
  std::string_view t = text;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  return cipher::Base64Decode(t, cipher::Base64::RawStd);
}

std::string base64UrlEncode(std::string_view bytes) { return cipher::Base64Encode(bytes, cipher::Base64::RawUrl); }

std::string GenerateRsaKeyBase64(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
  if (!key) return "";
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                  &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return "";
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (n <= 0) return "";
  // Copies the DER bytes into text before the OpenSSL buffer is freed.
  std::string out = base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

Result<std::string> RsaPublicBlock(std::string_view privateKeyBase64, std::string_view signature) {
  PKey priv = parsePrivate(privateKeyBase64);
  if (!priv) return Error("the key is not a private key");
  PKey pub = publicHalf(priv.get());
  if (!pub || EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_RSA) return Error("the key is not an RSA key");
  // Rounds the bits up to whole bytes: a 2048-bit key gives (2048 + 7) / 8 = 256.
  size_t k = static_cast<size_t>(EVP_PKEY_get_bits(pub.get()) + 7) / 8;
  if (signature.size() > k) return Error("the signature is longer than the modulus");
  // Without padding, RSA input must be exactly as long as the modulus. Zeros in front keep the
  // number the same: a 255-byte signature gets one.
  std::string in(k - signature.size(), '\0');
  in += signature;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  // Encrypting with no padding is the bare public-key operation, so the caller gets the block with
  // its padding bytes still in place.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) {
    return Error("cannot set up the public-key operation");
  }
  std::string out(k, '\0');
  size_t outLen = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                       reinterpret_cast<const unsigned char*>(in.data()), in.size()) <= 0) {
    return Error("the public-key operation failed");
  }
  out.resize(outLen);
  return out;
}

bool VerifyLoginCredential(std::string_view privateKeyBase64, std::string_view password, std::string_view expected) {
  auto sig = base64Decode(password);
  if (!sig) return false;
  auto block = RsaPublicBlock(privateKeyBase64, *sig);
  if (!block) return false;
  const std::string& b = *block;
  size_t k = b.size();
  // 11 is the least overhead of a type-1 block: 00 01, eight FF bytes and a 00. The test also
  // keeps the unsigned subtraction below from wrapping.
  if (k < expected.size() + 11) return false;
  if (b[0] != 0x00 || b[1] != 0x01) return false;
  // The zero byte sits right before the text. With k = 256 and 5 expected bytes it is at 250, FF
  // fills 2 to 249 and the text 251 to 255.
  size_t sep = k - expected.size() - 1;
  for (size_t i = 2; i < sep; ++i) {
    // char may be signed, and then a stored FF would be -1 and never equal 0xFF.
    if (static_cast<unsigned char>(b[i]) != 0xFF) return false;
  }
  return b[sep] == 0x00 && std::string_view(b).substr(sep + 1) == expected;
}

Result<std::string> SignUserToken(std::string_view hmacKeyBase64, const std::string& subject,
                                  const std::vector<std::string>& roles, int64_t issuedAt, int64_t expiresAt) {
  auto key = base64Decode(hmacKeyBase64);
  if (!key || key->empty()) return Error("the signing key is not base64");
  // The roles form one string and not a JSON list: R_A and R_X give "[R_A,R_X]", no roles "[]".
  std::string authority = "[";
  for (size_t i = 0; i < roles.size(); ++i) {
    if (i) authority += ",";
    authority += roles[i];
  }
  authority += "]";
  std::string input = base64UrlEncode(json::encode(JwtHeader{"HS512", "JWT"})) + "." +
                      base64UrlEncode(json::encode(UserClaims{subject, authority, issuedAt, expiresAt}));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha512(), key->data(), static_cast<int>(key->size()),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen)) {
    return Error("cannot sign the token");
  }
  // The MAC is binary and may contain zero bytes, so its length comes from macLen.
  return input + "." + base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), macLen));
}

}  // namespace vetrik::standin
