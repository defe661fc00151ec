#include "clients/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "models/config.hpp"

namespace vetrik::http {

namespace {

constexpr size_t kMaxIdleHandles = 64;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Easy handles not in use. Each keeps its own live connections, so a handle
// taken from here reuses the connection its last call left open.
class HandlePool {
 public:
  CURL* take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    globalInit();
    return curl_easy_init();
  }

  void give(CURL* h) {
    curl_easy_reset(h);  // keeps the handle's connections, forgets its options
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  void closeIdle() {
    std::vector<CURL*> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old.swap(idle_);
    }
    for (CURL* h : old) curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& pool() {
  static HandlePool* p = new HandlePool();  // never destroyed: calls may run until exit
  return *p;
}

struct Collect {
  Response* response;
  bool tooLarge = false;  // the body went past kMaxAnswerBytes
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  if (size * n > kMaxAnswerBytes - c->response->body.size()) {
    c->tooLarge = true;
    return 0;  // ends the transfer
  }
  c->response->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    c->response->headers.clear();  // a new status line (after 1xx): start over
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  c->response->headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return json::equalsFold(h.first, name); });
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool headerSafe(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (json::equalsFold(h.first, name)) return &h.second;
  }
  return nullptr;
}

std::chrono::milliseconds ConfiguredConnectTimeout() { return globalConfig.corvane.connectLimit(); }

std::chrono::milliseconds ConfiguredRequestTimeout() { return globalConfig.corvane.requestLimit(); }

Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (!isToken(method)) return Error("net/http: invalid method \"" + method + "\"");
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Error("parse \"" + url + "\": out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = (rc == CURLUE_OK && scheme) ? json::lowerAscii(scheme) : std::string();
  curl_free(scheme);
  if (s != "http" && s != "https") return Error("unsupported protocol scheme \"" + s + "\" in \"" + url + "\"");
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Result<Response> Do(const Request& request, bool* outcomeUnknown) {
  if (outcomeUnknown) *outcomeUnknown = false;
  for (const auto& h : request.headers) {
    if (!isToken(h.first) || !headerSafe(h.second)) return Error("net/http: invalid header field \"" + h.first + "\"");
  }
  CURL* h = pool().take();
  if (!h) return Error(request.method + " \"" + request.url + "\": cannot make a client handle");

  std::chrono::milliseconds timeout = request.timeout.count() > 0 ? request.timeout : ConfiguredRequestTimeout();
  std::chrono::milliseconds connect =
      request.connectTimeout.count() > 0 ? request.connectTimeout : ConfiguredConnectTimeout();
  connect = std::min(connect, timeout);

  Response response;
  Collect collect{&response};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& hd : request.headers) {
    std::string line = hd.first + ": " + hd.second;
    if (hd.second.empty()) line = hd.first + ";";  // a header with an empty value
    headers = curl_slist_append(headers, line.c_str());
  }
  const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
  headers = curl_slist_append(headers, "Expect:");
  if (sendsBody && !hasHeader(request.headers, "Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");  // no default form content type
  }

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collect);
  if (request.freshConnection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (sendsBody) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // Bytes of request heads written to the peer, on the last connection tried.
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    if (outcomeUnknown) *outcomeUnknown = sent > 0;
    // A failed transfer may leave its connection in an unknown state: drop the handle.
    curl_easy_cleanup(h);
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (collect.tooLarge) why = strf("the answer goes past the %zu MiB one call may read", kMaxAnswerBytes >> 20);
    return Error(request.method + " \"" + request.url + "\": " + why);
  }
  pool().give(h);
  response.status = status;
  return response;
}

void CloseIdleConnections() { pool().closeIdle(); }

std::string PathSegment(std::string_view segment) {
  static const char hex[] = "0123456789ABCDEF";
  bool onlyDots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size() * 3);
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace vetrik::http
