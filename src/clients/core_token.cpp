#include "clients/core_token.hpp"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "clients/http_client.hpp"
#include "models/platform.hpp"
#include "shared/cipher/cipher.hpp"
#include "shared/logger/logger.hpp"

namespace vetrik::token {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kNonceLength = 7;

// The process-wide pair. renewMu is held across a caller's check and any
// renewal; pairMu only for reading or writing the four fields, so that a
// caller giving up on renewMu still reads a whole pair.
std::timed_mutex renewMu;
std::mutex pairMu;
CoreTokenPair pair;

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string randomNonce() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kNonceLength];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // No secure randomness: fall back to the clock, still different per log-in.
    auto t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    for (auto& b : raw) {
      b = static_cast<unsigned char>(t);
      t = t * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  std::string out;
  for (unsigned char b : raw) out += alphabet[b % (sizeof alphabet - 1)];
  return out;
}

// The expiry of an answer entry: its first 10 characters as a decimal integer
// (so a millisecond time becomes seconds); an unreadable text gives 0.
int64_t expiryOf(const std::string& expiration) {
  std::string_view s(expiration);
  s = s.substr(0, 10);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Stores the entries of an answer into the pair, a later entry of a type winning.
void storeEntries(const std::vector<models::responseDataObj>& entries) {
  std::lock_guard<std::mutex> lock(pairMu);
  for (const auto& e : entries) {
    if (e.tokenType == "refreshToken") {
      pair.refreshToken = "Bearer " + e.token;
      pair.refreshExpiry = expiryOf(e.expiration);
    } else if (e.tokenType == "accessToken") {
      pair.accessToken = "Bearer " + e.token;
      pair.accessExpiry = expiryOf(e.expiration);
    }
  }
}

bool holdsAccessToken(const models::responseObj& answer) {
  if (!answer.data) return false;
  for (const auto& e : *answer.data) {
    if (e.tokenType == "accessToken" && !e.token.empty()) return true;
  }
  return false;
}

// Time left before the deadline, as a call's time limit; zero when none is left.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Reads an answer of log-in or refresh and stores it when it carries a new access token.
Error acceptAnswer(const models::responseObj& answer, const char* what) {
  if (answer.status != "OK") {
    return Error(strf("%s fail,status:%s message:%s ", what, answer.status, answer.message));
  }
  if (!holdsAccessToken(answer)) return Error(strf("%s fail,the answer holds no access token ", what));
  storeEntries(*answer.data);
  return {};
}

Error login(const CoreToken& t, Clock::time_point deadline) {
  std::string nonce = randomNonce();
  auto signature = cipher::RSAEncryptByPrivate(t.SubSystemCode + ":" + nonce, t.SubSystemKey);
  if (!signature) return signature.error();
  models::requestToken body{cipher::Base64Encode(*signature), t.SubSystemCode, nonce, "SUB_SYSTEM"};
  auto req = http::NewRequest("POST", t.BaseUrl + "/auth/v1/api/login", json::encode(body));
  if (!req) return Error(strf("http new request fail,%s ", req.error()));
  auto left = remaining(deadline);
  if (left.count() == 0) return Error("http response fail, the time limit of the renewal has passed ");
  req->timeout = left;
  auto resp = http::Do(*req);
  if (!resp) return Error(strf("http response fail, %s ", resp.error()));
  models::responseObj answer;
  if (Error e = json::decode(resp->body, answer)) return Error(strf("http response body read fail,%s ", e));
  return acceptAnswer(answer, "Core token login");
}

Error refresh(const CoreToken& t, const std::string& refreshToken, Clock::time_point deadline) {
  auto req = http::NewRequest("GET", t.BaseUrl + "/auth/v1/api/token");
  if (!req) return Error(strf("http new request fail,%s ", req.error()));
  req->header("Authorization", refreshToken);
  auto left = remaining(deadline);
  if (left.count() == 0) return Error("http response fail,the time limit of the renewal has passed ");
  req->timeout = left;
  auto resp = http::Do(*req);
  if (!resp) return Error(strf("http response fail,%s ", resp.error()));
  models::responseObj answer;
  if (Error e = json::decode(resp->body, answer)) {
    return Error(strf("http response body json unmarshal fail,%s ", e));
  }
  return acceptAnswer(answer, "Core token refresh");
}

}  // namespace

CoreTokenPair CurrentCoreTokenPair() {
  std::lock_guard<std::mutex> lock(pairMu);
  return pair;
}

void SetCoreTokenPair(const CoreTokenPair& p) {
  std::lock_guard<std::mutex> lock(pairMu);
  pair = p;
}

void CoreToken::InitCoreToken() const {
  Clock::time_point deadline = Clock::now() + http::ConfiguredRequestTimeout();
  std::unique_lock<std::timed_mutex> lock(renewMu, std::defer_lock);
  Error err;
  if (!lock.try_lock_until(deadline)) {
    err = Error("another renewal of the core token is still running");
  } else {
    err = login(*this, deadline);
  }
  if (err) {
    logger::ConsoleLog(strf("Init core token fail,error: %s ", err));
    return;
  }
  logger::ConsoleLog("Init core token success");
}

std::string CoreToken::GetCoreToken() const {
  if (BaseUrl.empty()) return "";
  Clock::time_point deadline = Clock::now() + http::ConfiguredRequestTimeout();
  std::unique_lock<std::timed_mutex> lock(renewMu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return CurrentCoreTokenPair().accessToken;

  CoreTokenPair current = CurrentCoreTokenPair();
  int64_t now = nowSeconds();
  if (!current.accessToken.empty() && now < current.accessExpiry) return current.accessToken;
  if (!current.refreshToken.empty() && now < current.refreshExpiry) {
    Error err = refresh(*this, current.refreshToken, deadline);
    if (!err) return CurrentCoreTokenPair().accessToken;
    logger::ConsoleLog(strf("Refresh token fail,%s ", err));
  }
  if (Error err = login(*this, deadline)) logger::ConsoleLog(strf("Try to init core token fail,%s ", err));
  return CurrentCoreTokenPair().accessToken;
}

}  // namespace vetrik::token

namespace vetrik {
token::CoreToken coreToken;
}  // namespace vetrik
