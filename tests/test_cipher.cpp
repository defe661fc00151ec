/*
 * Checks Base64 coding, decryption of RSA-encrypted settings and the raw RSA private-key
 * operation, with OpenSSL as the independent reference. The fixture generates its keys once, and
 * its tests only read them. The helpers do the opposite half of each operation: ciphertext made
 * with the public key is fed to DecryptRsa, and the output of RSAEncryptByPrivate is undone with
 * the public key. Keys reach the tested functions as text, PEM for decryption and Base64 of DER
 * for the private operation, so the accepted key structures are tested too.
 */
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/cipher/cipher.hpp"

using vetrik::cipher::Base64;
using vetrik::cipher::Base64Decode;
using vetrik::cipher::Base64Encode;
using vetrik::cipher::DecryptRsa;
using vetrik::cipher::RSAEncryptByPrivate;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The private key in the given output form ("PEM"/"DER") and structure
// ("PrivateKeyInfo" is PKCS #8, "type-specific" is PKCS #1 for RSA).
std::string encodeKey(EVP_PKEY* key, const char* form, const char* structure) {
  // The key pair selection puts the private part into the output. An unsupported form or structure
  // shows up as a failed encode below.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, form, structure, nullptr);
  // A null pointer makes OSSL_ENCODER_to_data allocate the buffer itself. The caller then owns it
  // and must release it with OPENSSL_free once the bytes are copied.
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  // The explicit length matters for DER, which is binary and may hold zero bytes that would cut a
  // C string short.
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// One public-key operation with the given padding on the left-padded input.
std::string publicEncrypt(EVP_PKEY* key, const std::string& in, int padding) {
  // With RSA_NO_PADDING the input must be exactly as long as the modulus, so callers fill it up
  // with zero bytes on the left. With RSA_PKCS1_PADDING it may be at most 11 bytes shorter than
  // the modulus, and the random filler makes every ciphertext different.
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
  std::string out(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  // On input this is the room in the buffer, on return the number of bytes written.
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(in.data()), in.size()),
            1);
  out.resize(len);
  return out;
}

// The keys are static because RSA key generation is slow: one set serves all tests of the suite. A
// test must not change or release them.
class RsaKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal
    // would be passed with the wrong type. For EC it reads a curve name instead.
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    other_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(key_ && other_ && ec_);
  }
  // Releases the keys while OpenSSL is still usable, not during static destruction at program
  // exit.
  static void TearDownTestSuite() {
    key_.reset();
    other_.reset();
    ec_.reset();
  }
  static std::string pkcs8Pem(EVP_PKEY* k) { return encodeKey(k, "PEM", "PrivateKeyInfo"); }
  static std::string encryptSetting(const std::string& plain, const char* prefix = "rsa@") {
    return prefix + Base64Encode(publicEncrypt(key_.get(), plain, RSA_PKCS1_PADDING));
  }
  // The length of a full RSA block: 256 bytes for the 2048-bit key.
  static size_t modulusBytes() { return static_cast<size_t>(EVP_PKEY_get_size(key_.get())); }

  static inline Pkey key_, other_, ec_;
};

}  // namespace

// Std demands the padding, the Raw forms refuse it, and line breaks are skipped where a space is
// an error. Five characters as in "YWJjZ" leave one over, whose 6 bits cannot fill a byte. "+/+/"
// is 62, 63, 62, 63, which regroups from 6-bit to 8-bit units as fb ff bf; the URL alphabet writes
// the same values as "-_-_".
TEST(Base64, TableOfForms) {
  struct Case {
    std::string text;
    Base64 form;
    std::optional<std::string> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"", Base64::Std, ""},
      {"YQ==", Base64::Std, "a"},
      {"YWI=", Base64::Std, "ab"},
      {"YWJj", Base64::Std, "abc"},
      {"YQ", Base64::Std, std::nullopt},
      {"YQ=", Base64::Std, std::nullopt},
      {"Y===", Base64::Std, std::nullopt},
      {"YW=j", Base64::Std, std::nullopt},
      {"YW\r\nJj", Base64::Std, "abc"},
      {"YW Jj", Base64::Std, std::nullopt},
      {"+/+/", Base64::Std, "\xfb\xff\xbf"},
      {"-_-_", Base64::Std, std::nullopt},
      {"YQ", Base64::RawStd, "a"},
      {"YWI", Base64::RawStd, "ab"},
      {"YQ==", Base64::RawStd, std::nullopt},
      {"YWJjZ", Base64::RawStd, std::nullopt},
      {"Y\nQ", Base64::RawStd, "a"},
      {"-_-_", Base64::RawUrl, "\xfb\xff\xbf"},
      {"+/+/", Base64::RawUrl, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Base64Decode(c.text, c.form);
    // Has to be fatal: the next line dereferences the result, which holds a value only on success.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? *got : got.error().text());
    if (c.want) EXPECT_EQ(*got, *c.want);
  }
}

TEST(Base64, EncodeMatchesOpenSslAndRoundTrips) {
  // Starts empty and grows by one byte per round, so lengths 0 to 69 are covered with each
  // remainder modulo 3.
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes. For n = 4 that is 6 / 3 * 4 + 1 = 9. The returned length leaves out the NUL, so the
    // resize cuts it off.
    std::string want(static_cast<size_t>((n + 2) / 3 * 4 + 1), '\0');
    want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()), n)));
    EXPECT_EQ(Base64Encode(bytes), want);
    for (Base64 form : {Base64::Std, Base64::RawStd, Base64::RawUrl}) {
      auto back = Base64Decode(Base64Encode(bytes, form), form);
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(*back, bytes);
    }
    // Gives 200, 237, 18 and so on modulo 256. As 37 is odd, no byte value repeats within the 70
    // rounds, and high bytes occur as well as low ones.
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

// A value without the prefix comes back unchanged and needs no key. With the prefix, a failure
// still answers a text, namely the value without its first four characters, next to the error.
TEST_F(RsaKeys, DecryptRsaTable) {
  const std::string pem = pkcs8Pem(key_.get());
  std::string relabelled = pem;
  // Changes the label alike in both marker lines, "BEGIN PRIVATE KEY" becoming "BEGIN SECRET
  // THING", and leaves the key data between them alone.
  for (std::string from : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"})
    relabelled.replace(relabelled.find(from), from.size(), from.substr(0, from.find(' ')) + " SECRET THING");
  // Encrypted once and reused, since a second call would give another ciphertext and the expected
  // texts below would no longer match.
  const std::string setting = encryptSetting("db-password");
  const std::string body = setting.substr(4);

  struct Case {
    const char* name;
    std::string value;
    std::string key;
    std::string want;         // the text answered
    std::string errorStart;   // "" for success
  };
  // The last two rows sit on either side of the modulus length: 257 bytes are too many, while 255
  // bytes of 0x01 form a number below the modulus and so are not out of range.
  const std::vector<Case> cases = {
      {"lower-case prefix", setting, pem, "db-password", ""},
      {"upper-case prefix", "RSA@" + body, pem, "db-password", ""},
      {"mixed-case prefix", "Rsa@" + body, pem, "db-password", ""},
      {"empty plain text", encryptSetting(""), pem, "", ""},
      {"PEM label not examined", setting, relabelled, "db-password", ""},
      {"PEM after other text", setting, "key file\n" + pem, "db-password", ""},
      {"no prefix, no key", "plain", "", "plain", ""},
      {"rsa without @", "rsa#" + body, "", "rsa#" + body, ""},
      {"shorter than the prefix", "rsa", "", "rsa", ""},
      {"empty value", "", "", "", ""},
      {"bad base64, no key", "rsa@not base64!", "", "not base64!", "Input string format to base64 fail,"},
      {"unpadded base64", "rsa@YQ", pem, "YQ", "Input string format to base64 fail,"},
      {"missing key", setting, "", body, "Parse private key fail,"},
      {"key text without PEM", setting, "just some text", body, "Parse private key fail,"},
      {"PKCS #1 key refused", setting, encodeKey(key_.get(), "PEM", "type-specific"), body,
       "Parse private key fail,"},
      {"EC key refused", setting, pkcs8Pem(ec_.get()), body, "Parse private key fail,"},
      {"wrong key", setting, pkcs8Pem(other_.get()), body, "Decode fail,"},
      {"ciphertext too long", "rsa@" + Base64Encode(std::string(modulusBytes() + 1, 'x')), pem,
       Base64Encode(std::string(modulusBytes() + 1, 'x')), "Decode fail,"},
      {"ciphertext not PKCS #1 padded", "rsa@" + Base64Encode(std::string(modulusBytes() - 1, '\x01')), pem,
       Base64Encode(std::string(modulusBytes() - 1, '\x01')), "Decode fail,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptRsa(c.value, c.key);
    EXPECT_EQ(got.text, c.want);
    if (c.errorStart.empty()) {
      EXPECT_TRUE(got.ok()) << got.error.text();
    } else {
      ASSERT_FALSE(got.ok());
      // rfind from position 0 can match only at the start, so this is a prefix test; the detail
      // after the prefix is left open.
      EXPECT_EQ(got.error.text().rfind(c.errorStart, 0), 0u) << got.error.text();
      EXPECT_EQ(got.error.text().back(), ' ');
    }
  }
}

TEST_F(RsaKeys, PrivateOperationGivesTheType1Block) {
  const std::string keyText = Base64Encode(encodeKey(key_.get(), "DER", "PrivateKeyInfo"));
  const size_t k = modulusBytes();
  // The longest input is k - 11 = 245 bytes, because the block needs three fixed bytes and at
  // least eight filler bytes.
  for (size_t len : {size_t{0}, size_t{12}, k - 11}) {
    SCOPED_TRACE(len);
    const std::string data(len, 'c');
    auto sig = RSAEncryptByPrivate(data, keyText);
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    ASSERT_LE(sig->size(), k);
    // The result comes without leading zero bytes, so they are put back before OpenSSL gets it as
    // a full block.
    const std::string padded = std::string(k - sig->size(), '\0') + *sig;

    // The length argument keeps the leading zero byte, which would otherwise end the literal at
    // once. For 12 data bytes the filler is 256 - 3 - 12 = 241 bytes of ff.
    std::string want = std::string("\x00\x01", 2) + std::string(k - 3 - len, '\xff') + std::string(1, '\0') + data;
    EXPECT_EQ(publicEncrypt(key_.get(), padded, RSA_NO_PADDING), want);
    if (len == k - 11) EXPECT_EQ(want.substr(2, 9), std::string(8, '\xff') + std::string(1, '\0'));

    // The platform core's check: a PKCS #1 v1.5 public-key recovery gives the data back.
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::string recovered(k, '\0');
    size_t rlen = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(recovered.data()), &rlen,
                                      reinterpret_cast<const unsigned char*>(padded.data()), padded.size()),
              1);
    EXPECT_EQ(recovered.substr(0, rlen), data);
  }
}

// The number of tries makes a miss negligible: 5000 results that all fill the block have a chance
// of (255/256)^5000, about 3 in a billion.
TEST_F(RsaKeys, PrivateOperationDropsLeadingZeroBytes) {
  const std::string keyText = Base64Encode(encodeKey(key_.get(), "DER", "PrivateKeyInfo"));
  const size_t k = modulusBytes();
  // About one result in 256 starts with a zero byte; find one.
  for (int i = 0; i < 5000; ++i) {
    const std::string data = "code:" + std::to_string(i);
    auto sig = RSAEncryptByPrivate(data, keyText);
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    ASSERT_FALSE(sig->empty());
    EXPECT_NE((*sig)[0], '\0');
    if (sig->size() < k) {
      const std::string padded = std::string(k - sig->size(), '\0') + *sig;
      // The data stands at the very end of the recovered block, so comparing the tail is enough.
      EXPECT_EQ(publicEncrypt(key_.get(), padded, RSA_NO_PADDING).substr(k - data.size()), data);
      return;
    }
  }
  FAIL() << "no result shorter than the modulus in 5000 tries";
}

TEST_F(RsaKeys, PrivateOperationFailures) {
  const std::string keyText = Base64Encode(encodeKey(key_.get(), "DER", "PrivateKeyInfo"));
  auto bad = RSAEncryptByPrivate("x", "not base64!");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "RSASign private key is bad");

  // 246 bytes, one more than the 245 that fit.
  EXPECT_FALSE(RSAEncryptByPrivate(std::string(modulusBytes() - 10, 'c'), keyText).ok());
  // Valid Base64 from here on, so these refusals concern the decoded bytes: no key at all, an RSA
  // key in the PKCS #1 structure, and a PKCS #8 key that is not RSA.
  EXPECT_FALSE(RSAEncryptByPrivate("x", Base64Encode("not a key")).ok());
  EXPECT_FALSE(RSAEncryptByPrivate("x", Base64Encode(encodeKey(key_.get(), "DER", "type-specific"))).ok());
  EXPECT_FALSE(RSAEncryptByPrivate("x", Base64Encode(encodeKey(ec_.get(), "DER", "PrivateKeyInfo"))).ok());
}
