#include "support/http.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

#include "common/json.hpp"

namespace vetrik::test {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning less than the full
// size would abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. The status line has no colon and is skipped; the split is at the
// first colon, so values may contain others. When a name repeats, the last value wins.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

// Base64 with the URL alphabet and no padding. EVP_EncodeBlock also writes a closing zero byte,
// hence the extra 1: a 64-byte MAC needs 89 bytes, gives 88 characters, and leaves 86 without the
// "==".
std::string base64Url(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string base64Url(const std::string& s) {
  return base64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

HttpAnswer httpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers, long timeoutSeconds) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  // An empty POST or PUT also gets a body of length 0. libcurl doesn't copy POSTFIELDS, so body
  // must live until the transfer ends; the explicit size lets it contain zero bytes.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // Changing the method word alone would leave libcurl waiting for a body that a HEAD answer never
  // has.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  bool hasType = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    std::string lower = json::lowerAscii(h);
    if (lower.rfind("content-type:", 0) == 0) hasType = true;
  }
  // Without this, libcurl would label the body as form data.
  if (!hasType && !body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  // A header name with nothing after it removes that header. Otherwise libcurl may hold back a
  // larger body while it waits for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  CURLcode rc = curl_easy_perform(curl);
  // After a failure the status stays 0 if no response line came, but status, headers and body can
  // be partly filled. Callers check error first.
  if (rc != CURLE_OK) answer.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

namespace {

// An HS512 token over the claims, "exp" set expiresInSeconds from now.
std::string signClaims(boost::json::object claims, const std::string& base64Key, long long expiresInSeconds) {
  std::string key(base64Key.size(), '\0');
  // EVP_DecodeBlock needs full groups of four and counts padding as zero bytes, so the signs added
  // here are taken off the length again. A 43-character key is padded to 44, decodes to 33 bytes
  // and keeps 32. Text that doesn't decode gives an empty key.
  std::string padded = base64Key;
  while (padded.size() % 4) padded += '=';
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  key.resize(n < 0 ? 0 : static_cast<size_t>(n) - (padded.size() - base64Key.size()));
  // A negative expiresInSeconds makes a token that has already expired.
  claims["exp"] = static_cast<long long>(std::time(nullptr)) + expiresInSeconds;
  // The MAC covers exactly this text, header and claims joined by a dot, so it is built once and
  // reused in the result.
  std::string signingInput = base64Url(std::string(R"({"alg":"HS512","typ":"JWT"})")) + "." +
                             base64Url(json::encode(boost::json::value(claims)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
       signingInput.size(), mac, &macLen);
  return signingInput + "." + base64Url(mac, macLen);
}

}  // namespace

std::string makeUserToken(const std::string& user, const std::vector<std::string>& roles,
                          const std::string& base64Key, long long expiresInSeconds) {
  // The claim is one string, not a JSON array: roles a and b give "[a,b]". No roles give "[]",
  // which differs from having no claim at all.
  std::string authority = "[";
  for (size_t i = 0; i < roles.size(); ++i) authority += (i ? "," : "") + roles[i];
  authority += "]";
  boost::json::object claims;
  claims["sub"] = user;
  claims["authority"] = authority;
  return signClaims(std::move(claims), base64Key, expiresInSeconds);
}

std::string makeUserTokenWithoutRoles(const std::string& user, const std::string& base64Key,
                                      long long expiresInSeconds) {
  boost::json::object claims;
  claims["sub"] = user;
  return signClaims(std::move(claims), base64Key, expiresInSeconds);
}

}  // namespace vetrik::test
