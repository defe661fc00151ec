// The core token client against the platform core stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "clients/core_token.hpp"
#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "models/config.hpp"
#include "models/platform.hpp"
#include "shared/cipher/cipher.hpp"
#include "shared/token/jwt.hpp"
#include "standin/crypto.hpp"
#include "standin/standin.hpp"

using namespace vetrik;
using namespace std::chrono_literals;
using standin::Answer;

namespace {

const char kCode[] = "VETRIK";
const char kLogin[] = "/auth/v1/api/login";
const char kRefresh[] = "/auth/v1/api/token";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

const std::string& testKey() {
  static const std::string key = standin::GenerateRsaKeyBase64(2048);
  return key;
}

standin::Options optionsWithKey() {
  standin::Options o;
  o.subSystemCode = kCode;
  o.subSystemKey = testKey();
  return o;
}

// Builds the core's answer with at most one token in it. An empty access text leaves the data list
// present but empty, which gives the case of status OK without a token. The expiry goes out as the
// number given, with no change of unit.
Answer loginAnswer(const std::string& access, int64_t accessExpiry, const std::string& status = "OK") {
  models::responseObj r{status, "", std::vector<models::responseDataObj>{}};
  if (!access.empty()) r.data->push_back({std::to_string(accessExpiry), access, "accessToken"});
  return standin::jsonAnswer(r);
}

class CoreTokenTest : public ::testing::Test {
 protected:
  CoreTokenTest() : stand_(optionsWithKey()) {}
  void SetUp() override {
    saved_ = globalConfig;
    stand_.start();
    token_ = token::CoreToken{stand_.baseUrl(), "", kCode, testKey()};
    token::SetCoreTokenPair({});
  }
  void TearDown() override {
    stand_.stop();
    globalConfig = saved_;
    token::SetCoreTokenPair({});
  }

  // The console log written while fn runs.
  template <class F>
  std::string console(F fn) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so fn must not call console() itself.
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  models::GlobalConfig saved_;
  standin::Standin stand_;
  token::CoreToken token_;
};

TEST_F(CoreTokenTest, LoginCredentialIsTheRawPrivateKeyOperationOverCodeAndNonce) {
  std::string out = console([&] { token_.InitCoreToken(); });
  EXPECT_NE(out.find("Init core token success"), std::string::npos) << out;
  // A direct InitCoreToken logs in even though the pair from the first call is still valid; only
  // GetCoreToken looks at the expiry first. This gives the two log-ins whose nonces are compared
  // below.
  token_.InitCoreToken();

  auto logins = stand_.calls("POST", kLogin);
  ASSERT_EQ(logins.size(), 2u);
  std::vector<std::string> nonces;
  for (const auto& call : logins) {
    EXPECT_FALSE(call.hasHeader("Authorization"));
    EXPECT_FALSE(call.hasHeader("Content-Type"));
    EXPECT_EQ(call.body.rfind("{\"password\":", 0), 0u) << "keys in the order password, username, nonce, clientType";
    models::requestToken body;
    // The decode result is true on failure, hence ASSERT_FALSE for a body that parses.
    ASSERT_FALSE(json::decode(call.body, body));
    EXPECT_EQ(body.username, kCode);
    EXPECT_EQ(body.clientType, "SUB_SYSTEM");
    EXPECT_EQ(body.nonce.size(), 7u);

    // The public-key operation on the decoded password gives the type-1 block of "code:nonce".
    auto sig = standin::base64Decode(body.password);
    ASSERT_TRUE(sig);
    auto block = standin::RsaPublicBlock(testKey(), *sig);
    ASSERT_TRUE(block) << block.error().text();
    std::string credential = std::string(kCode) + ":" + body.nonce;
    // The credential is 14 bytes here, six of code, a colon and seven of nonce. The padding is
    // therefore 256 - 3 - 14 = 239 bytes of FF, and 2 + 239 + 1 + 14 gives the full 256. The first
    // string needs its explicit length because it begins with a zero byte, which would otherwise
    // end it at once.
    std::string want = std::string("\x00\x01", 2) + std::string(256 - 3 - credential.size(), '\xFF') + '\0' + credential;
    EXPECT_EQ(*block, want);
    nonces.push_back(body.nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]) << "a new nonce for every log-in";

  // The pair holds both tokens; the stand-in's millisecond expiry became seconds.
  auto pair = token::CurrentCoreTokenPair();
  EXPECT_EQ(pair.accessToken.rfind("Bearer core-access-", 0), 0u);
  EXPECT_EQ(pair.refreshToken.rfind("Bearer core-refresh-", 0), 0u);
  EXPECT_NEAR(static_cast<double>(pair.accessExpiry), static_cast<double>(now() + 1800), 5);
  EXPECT_NEAR(static_cast<double>(pair.refreshExpiry), static_cast<double>(now() + 7200), 5);
  EXPECT_EQ(token_.GetCoreToken(), pair.accessToken);
  // The two calls are the log-ins made by InitCoreToken above; GetCoreToken added neither a log-in
  // nor a refresh.
  EXPECT_EQ(stand_.count("*", "/auth/**"), 2u) << "a valid access token is answered without a call";

  // The core token opens the role list.
  auto roles = clients::GetCoreRoles(stand_.baseUrl(), token_.GetCoreToken());
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->answer.status, "OK");
  EXPECT_EQ(clients::GetCoreRoles(stand_.baseUrl(), "Bearer forged")->httpStatus, 401);
}

TEST_F(CoreTokenTest, RenewalFollowsTheExpiryOfThePair) {
  struct Case {
    const char* name;
    int64_t accessExpiryOffset;   // relative to now
    int64_t refreshExpiryOffset;
    bool accessKnown;             // the stored access token is non-empty
    bool refreshKnownToCore;      // the stand-in issued the stored refresh token
    size_t logins, refreshes;     // calls made by one GetCoreToken
  };
  const Case cases[] = {
      {"valid access token", 60, 600, true, true, 0, 0},
      {"expired access, valid refresh", -1, 600, true, true, 0, 1},
      {"access token in its expiry second is expired", 0, 600, true, true, 0, 1},
      {"no access token, valid refresh", 60, 600, false, true, 0, 1},
      {"both expired", -5, -1, true, true, 1, 0},
      {"refresh refused by the core", -5, 600, true, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_.clearCalls();
    auto [access, refresh] = stand_.issueCoreTokens(now() + c.accessExpiryOffset, now() + c.refreshExpiryOffset);
    // In the row without an access token the stored text is empty while its expiry lies 60 seconds
    // ahead, so the missing text alone has to cause the refresh.
    token::CoreTokenPair p{c.accessKnown ? "Bearer " + access : "", now() + c.accessExpiryOffset,
                           "Bearer " + (c.refreshKnownToCore ? refresh : std::string("unknown")),
                           now() + c.refreshExpiryOffset};
    token::SetCoreTokenPair(p);
    std::string got = token_.GetCoreToken();
    EXPECT_EQ(stand_.count("POST", kLogin), c.logins);
    EXPECT_EQ(stand_.count("GET", kRefresh), c.refreshes);
    // The refresh is a GET that carries the stored refresh token, prefix included, in its
    // Authorization header.
    if (c.refreshes == 1) EXPECT_EQ(stand_.calls("GET", kRefresh)[0].header("Authorization"), p.refreshToken);
    auto after = token::CurrentCoreTokenPair();
    EXPECT_EQ(got, after.accessToken);
    EXPECT_TRUE(stand_.isLiveAccessToken(got)) << got;
    // Left out when a log-in took place, since that brings a new refresh token of its own.
    if (c.logins == 0 && c.refreshes == 1) {
      EXPECT_EQ(after.refreshToken, p.refreshToken) << "an answer with only an access token keeps the refresh token";
    }
  }
}

// The user tokens that the stand-in hands out pass the system's own check.
TEST(StandinUserToken, VerifiesWithTheConfiguredKey) {
  standin::Options o;
  o.jwtSigningKey = cipher::Base64Encode("thirty-two bytes of signing key!", cipher::Base64::RawStd);
  standin::Standin stand(o);
  auto claims = token::DecodeJwtToken("Bearer " + stand.userToken("bob"), o.jwtSigningKey);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(claims->subject, "bob");
  EXPECT_EQ(claims->roles, (std::vector<std::string>{"APP_ADMIN", "OPS"}));
  EXPECT_NEAR(static_cast<double>(claims->expiry), static_cast<double>(now() + 3600), 5);
  auto forged = token::DecodeJwtToken(stand.userToken("bob"), cipher::Base64Encode("another key", cipher::Base64::RawStd));
  EXPECT_FALSE(forged);
}

TEST_F(CoreTokenTest, EmptyBaseUrlAnswersNothingAndCallsNothing) {
  // SetUp has cleared the pair, so there is no stored token that could be returned in place of the
  // empty text.
  token::CoreToken empty{"", "", kCode, testKey()};
  EXPECT_EQ(empty.GetCoreToken(), "");
  EXPECT_EQ(stand_.calls().size(), 0u);
}

TEST_F(CoreTokenTest, RefusedOrEmptyAnswersAreFailures) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"status ERROR", loginAnswer("tok", now() + 600, "ERROR")},
      {"OK without an access token", loginAnswer("", 0)},
      {"not JSON", standin::textAnswer("<html>gateway</html>", 502)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row may have left, so that the empty token checked below can only
    // come from this row's answer.
    token::SetCoreTokenPair({});
    stand_.on("POST", kLogin, c.answer);
    std::string out = console([&] { token_.InitCoreToken(); });
    EXPECT_NE(out.find("Init core token fail,error: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Init core token success"), std::string::npos) << out;
    EXPECT_EQ(token::CurrentCoreTokenPair().accessToken, "");

    // With nothing stored, GetCoreToken tries the log-in again, meets the same scripted answer and
    // reports it under its own message.
    out = console([&] { EXPECT_EQ(token_.GetCoreToken(), ""); });
    EXPECT_NE(out.find("Try to init core token fail,"), std::string::npos) << out;
  }
  // A refused refresh is logged and followed by a log-in.
  stand_.clearScripts();
  stand_.on("GET", kRefresh, loginAnswer("", 0, "ERROR"));
  // There is no access token but the refresh token has 600 seconds left, so the refresh is tried
  // first and refused. The log-in is no longer scripted after clearScripts(), so it succeeds and a
  // token comes back.
  token::SetCoreTokenPair({"", 0, "Bearer r", now() + 600});
  std::string out = console([&] { EXPECT_NE(token_.GetCoreToken(), ""); });
  EXPECT_NE(out.find("Refresh token fail,"), std::string::npos) << out;
}

TEST_F(CoreTokenTest, ConcurrentCallersCauseOneLogin) {
  // A slow log-in answer: every caller arrives while the first one renews.
  models::responseObj r{"OK", "", std::vector<models::responseDataObj>{{std::to_string(now() + 600) + "000", "shared",
                                                                          "accessToken"}}};
  // The 300 ms delay keeps the first log-in under way while the other threads arrive. They must
  // wait for it and then take the renewed pair; if each went on to log in by itself, the count
  // below would rise towards 16.
  stand_.on("POST", kLogin, Answer{200, json::encode(r), {}, 300ms});
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (token_.GetCoreToken() == "Bearer shared") ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 16);
  EXPECT_EQ(stand_.count("POST", kLogin), 1u);
}

// Four callers meet a log-in that stays silent for 30 s, far beyond the request timeout. If they
// queued up and each waited out its own timeout of one second, the total would reach the 4 s limit
// checked below.
TEST_F(CoreTokenTest, HungCoreHoldsNobodyLongerThanOneTimeout) {
  globalConfig.corvane.requestTimeout = 1;
  stand_.on("POST", kLogin, Answer{200, "{}", {}, 30s});
  // The empty refresh token with expiry 0 leaves no refresh to try, so the callers go straight to
  // the log-in that hangs.
  token::SetCoreTokenPair({"Bearer stale", now() - 10, "", 0});
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> stale{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (token_.GetCoreToken() == "Bearer stale") ++stale;
    });
  }
  for (auto& t : threads) t.join();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stale.load(), 4) << "callers get the stored token when the core does not answer";
  EXPECT_LT(took, 4s);

  // Once the core answers again, the next caller renews.
  stand_.clearScripts();
  // The failed attempts must not block later ones: the stale token is still stored and expired, so
  // this call logs in anew.
  EXPECT_TRUE(stand_.isLiveAccessToken(token_.GetCoreToken()));
}

}  // namespace
