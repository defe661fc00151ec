#include "clients/exchange.hpp"

namespace vetrik::clients {

Call get(std::string url, const std::string& authorization) {
  Call c;
  c.url = std::move(url);
  c.authorization = authorization;
  return c;
}

Call post(std::string url, const std::string& authorization, std::string body) {
  Call c;
  c.method = "POST";
  c.url = std::move(url);
  c.authorization = authorization;
  c.body = std::move(body);
  c.jsonBody = true;
  return c;
}

}  // namespace vetrik::clients
