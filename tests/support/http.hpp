// A plain HTTP client for tests (libcurl, no redirects followed).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vetrik::test {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string error;                           // transport failure
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

HttpAnswer httpCall(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::vector<std::string>& headers = {}, long timeoutSeconds = 30);

// An HS512 user token signed with the base64 key text (sub, authority, exp).
std::string makeUserToken(const std::string& user, const std::vector<std::string>& roles,
                          const std::string& base64Key, long long expiresInSeconds = 3600);
// The same without an "authority" claim: a caller without any role.
std::string makeUserTokenWithoutRoles(const std::string& user, const std::string& base64Key,
                                      long long expiresInSeconds = 3600);

}  // namespace vetrik::test
