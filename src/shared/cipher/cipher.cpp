/*
 * Converts between bytes and base64 text and runs two RSA private-key operations through OpenSSL.
 * DecryptRsa takes its key from PEM text and RSAEncryptByPrivate from bare base64; both paths meet
 * in parseRsaPkcs8, which turns DER bytes into an OpenSSL key. Failure texts come from OpenSSL's
 * error queue, which is shared by all calls on a thread, so it is cleared before the calls whose
 * reason may be reported.
 */
#include "shared/cipher/cipher.hpp"

#include <openssl/params.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vetrik::cipher {

namespace {

// OpenSSL allocates these objects itself, so they must go back through its own free functions; the
// deleters let unique_ptr do that on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The first reason on OpenSSL's error queue (the queue is emptied), or
// `fallback` when the queue holds none.
std::string opensslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  // A code without a registered reason still gives printable text; the call cuts it to the buffer
  // size and terminates it.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Gives the 6-bit value of a character, or -1 outside the alphabet. '=' also gives -1, which is
// how the unpadded forms refuse padding.
int alphabetValue(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// The position counts characters after line breaks were dropped, so in wrapped text it can be
// lower than the offset in the input.
Error illegalAt(size_t pos) { return Error::make("illegal base64 data at input byte %zu", pos); }

// Parses DER bytes as an unencrypted PKCS #8 private key that must be RSA.
// Errors carry the reason only; callers add their own prefix.
Result<Pkey> parseRsaPkcs8(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return Error("not a PKCS #8 private key: " + opensslReason("malformed"));
  // d2i moved p past the structure it read, so p equals end only when the key fills the whole
  // input.
  if (p != end) return Error("trailing data after PKCS #8 private key");
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Error("unsupported PKCS #8 private key: " + opensslReason("unknown algorithm"));
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Error("private key is not an RSA key");
  return key;
}

// The bytes of the first PEM block in text, whatever its label. Header lines
// ("Name: value") are skipped.
Result<std::string> firstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return Error("no PEM block found in key text");
  size_t labelStart = begin + kBegin.size();
  size_t labelEnd = text.find(kDashes, labelStart);
  size_t lineEnd = text.find('\n', labelStart);
  // The label must close on the line where it opens; dashes found further down belong to another
  // line.
  if (labelEnd == std::string_view::npos || (lineEnd != std::string_view::npos && labelEnd > lineEnd))
    return Error("no PEM block found in key text");
  // Built from the label just read, so a block can be closed only by an end line of the same
  // label.
  std::string endLine = "-----END " + std::string(text.substr(labelStart, labelEnd - labelStart)) + "-----";
  size_t bodyStart = labelEnd + kDashes.size();
  size_t bodyEnd = text.find(endLine, bodyStart);
  if (bodyEnd == std::string_view::npos) return Error("PEM block has no end line");

  std::string body;
  std::string_view rest = text.substr(bodyStart, bodyEnd - bodyStart);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A colon is not in the base64 alphabet, so it marks a header line.
    if (line.find(':') != std::string_view::npos) continue;
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\r') body.push_back(c);
  }
  auto der = Base64Decode(body, Base64::Std);
  if (!der) return Error("PEM block is not base64: " + der.error().text());
  return std::move(der).value();
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 form) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = form == Base64::RawUrl ? kUrl : kStd;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through uint8_t stops bytes from 0x80 up from being sign-extended into the
    // neighbouring bits. "Man" packs to 0x4D616E, whose groups 19, 22, 5 and 46 give "TWFu".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // One leftover byte needs two characters and two bytes need three, with the missing low bits
    // zero: "M" gives "TQ==" in Std and "TQ" in the raw forms.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (form == Base64::Std) out.append(left == 2 ? "=" : "==");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 form) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);

  size_t dataLen = s.size();
  if (form == Base64::Std) {
    // Reports the start of the incomplete group: 6 characters give 6 / 4 * 4 = 4.
    if (s.size() % 4 != 0) return illegalAt(s.size() / 4 * 4);
    size_t pad = 0;
    // At most two padding characters are taken off; a third stays in the data and fails the
    // alphabet check.
    while (pad < 2 && dataLen > 0 && s[dataLen - 1] == '=') {
      --dataLen;
      ++pad;
    }
    if (pad > 0 && dataLen % 4 != 4 - pad) return illegalAt(dataLen);
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (dataLen % 4 == 1) return illegalAt(dataLen);

  const bool url = form == Base64::RawUrl;
  std::string out;
  out.reserve(dataLen * 3 / 4);
  // acc is never cleared, as old bits simply shift out of the top and bits counts the low ones
  // still unused. For "TQ" it holds 19, then 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4
  // gives 77, which is "M".
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    int v = alphabetValue(s[i], url);
    if (v < 0) return illegalAt(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

DecryptResult DecryptRsa(std::string_view value, std::string_view keyPem) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (value.size() < 4 || lower(value[0]) != 'r' || lower(value[1]) != 's' || lower(value[2]) != 'a' ||
      value[3] != '@')
    return {std::string(value), Error()};
  std::string rest(value.substr(4));

  auto cipherText = Base64Decode(rest, Base64::Std);
  if (!cipherText) return {rest, Error::make("Input string format to base64 fail,%s ", cipherText.error())};

  auto der = firstPemBlock(keyPem);
  if (!der) return {rest, Error::make("Parse private key fail,%s ", der.error())};
  auto key = parseRsaPkcs8(*der);
  if (!key) return {rest, Error::make("Parse private key fail,%s ", key.error())};

  ERR_clear_error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return {rest, Error::make("Decode fail,%s ", opensslReason("cannot set up RSA decryption"))};
  // A wrong key or bad padding must fail rather than yield random bytes, so
  // implicit rejection (where this OpenSSL knows it) is switched off. These
  // are local settings read once at start-up, not an oracle for callers.
  unsigned int implicitRejection = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection),
                         OSSL_PARAM_construct_end()};
  // The result is not checked because a library that does not know the parameter may refuse it.
  // The queue is cleared next, so such a refusal cannot appear as the reason of a later decryption
  // error.
  EVP_PKEY_CTX_set_params(ctx.get(), params);
  ERR_clear_error();

  const auto* in = reinterpret_cast<const unsigned char*>(cipherText->data());
  size_t outLen = 0;
  // With a null output buffer the call only reports the largest size the plaintext can have. The
  // second call sets outLen to the real length.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, cipherText->size()) <= 0)
    return {rest, Error::make("Decode fail,%s ", opensslReason("decryption error"))};
  // The extra byte keeps the vector from being empty, since a null data pointer would turn the
  // next call into another size query.
  std::vector<unsigned char> out(outLen + 1);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, in, cipherText->size()) <= 0)
    return {rest, Error::make("Decode fail,%s ", opensslReason("decryption error"))};
  return {std::string(reinterpret_cast<const char*>(out.data()), outLen), Error()};
}

Result<std::string> RSAEncryptByPrivate(std::string_view data, std::string_view keyBase64) {
  auto der = Base64Decode(keyBase64, Base64::Std);
  if (!der) return Error("RSASign private key is bad");
  auto key = parseRsaPkcs8(*der);
  if (!key) return key.error();

  // Modulus length in whole bytes, rounded up: 2048 bits give 256.
  const size_t k = (size_t(EVP_PKEY_get_bits(key->get())) + 7) / 8;
  // The padding takes three fixed bytes and at least eight FF bytes, hence 11; a 256-byte modulus
  // leaves room for 245 bytes of data.
  if (data.size() + 11 > k)
    return Error::make("RSASign data of %zu bytes is too long for a %zu-byte modulus", data.size(), k);
  // Starts as all FF and is then overwritten. With k = 256 and 20 bytes of data, the FF run covers
  // 2 to 234, the zero sits at 235 and the data fills 236 to 255.
  std::string block(k, '\xFF');
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - data.size() - 1] = 0x00;
  block.replace(k - data.size(), data.size(), data);

  ERR_clear_error();
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  // The block is padded already, so OpenSSL must add nothing; without padding it needs input
  // exactly as long as the modulus.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
    return Error(opensslReason("cannot set up the RSA private-key operation"));
  std::vector<unsigned char> out(k);
  size_t outLen = out.size();
  if (EVP_PKEY_sign(ctx.get(), out.data(), &outLen, reinterpret_cast<const unsigned char*>(block.data()),
                    block.size()) <= 0)
    return Error(opensslReason("RSA private-key operation failed"));
  // Dropping the zeros means the answer can be shorter than k, so its length must not be taken for
  // the modulus length.
  size_t skip = 0;
  while (skip < outLen && out[skip] == 0) ++skip;
  return std::string(reinterpret_cast<const char*>(out.data()) + skip, outLen - skip);
}

}  // namespace vetrik::cipher
