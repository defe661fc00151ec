/*
 * Stores, fetches and deletes objects in an S3-style store by sending signed HTTP requests with
 * libcurl. MinioServer::Init has to succeed first: it checks the endpoint and builds the client
 * that holds the base URL and keys, and the other operations fail while there is none. Each
 * operation checks its names, encodes the path and calls perform, which sends one request under
 * the deadline, timeouts and cancel flag of the CallContext. An HTTP error status still comes back
 * as a Reply, so callers test ok() and take the message from errorText().
 */
#include "shared/file_server/minio.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace vetrik::file_server {

// Signing region and service; the store's default region.
constexpr const char* kSigV4Provider = "aws:amz:us-east-1:s3";

// Endpoint and credentials that requests share. perform only reads them, so several calls can use
// one client at the same time.
class MinioClient {
 public:
  std::string baseUrl;  // scheme://host[:port], no trailing slash
  std::string accessKey;
  std::string secretKey;
};

// The deadline is a fixed point in time, so requests that share one context, as those of Upload
// do, also share the time that is left. The steady clock keeps changes of the system time from
// moving it.
CallContext CallContext::WithTimeout(std::chrono::milliseconds timeout) {
  CallContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + timeout;
  return ctx;
}

namespace {

void ensureCurlReady() {
  // libcurl's global set-up has to be complete before a handle is used; call_once makes concurrent
  // first callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lower-case hex, two digits for each byte. A request without a payload goes through here as well
// and sends the hash of zero bytes.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

// The unreserved characters of RFC 3986. Written as plain ranges because isalnum depends on the
// locale.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The lead byte tells how many continuation bytes follow, and each of these adds six bits: E2 82
// AC builds 0x2, 0x82 and then 0x20AC. C0 AF is refused because its value 0x2F fits in a single
// byte.
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Catches a character cut off at the end before the loop reads past it: E2 82 alone has extra
    // = 2 and size 2, and 0 + 2 >= 2 fails.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Host name or IP address with an optional port; no scheme, path, query or user.
Error checkEndpoint(const std::string& address) {
  auto invalid = [&] {
    return Error(strf("Invalid endpoint %s: give a host name or IP address with an optional port, without scheme "
                      "or path",
                      address));
  };
  if (address.empty()) return Error("Endpoint is empty: give a host name or IP address with an optional port");
  std::string_view rest(address);
  std::string_view host;
  // Brackets enclose an IPv6 address, whose own colons would otherwise be taken for the start of
  // the port. Both branches leave in rest only what follows the host, such as ":9000" or nothing.
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return invalid();
    host = rest.substr(1, close - 1);
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return invalid();
    rest.remove_prefix(close + 1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '-') return invalid();
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return invalid();
  }
  if (rest.empty()) return {};
  // A colon and one to five digits: ":65535" has six characters. The limit also keeps port from
  // overflowing in the loop below.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return invalid();
  long port = 0;
  for (char c : rest.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return invalid();
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return invalid();
  return {};
}

bool isIpv4Like(std::string_view name) {
  int dots = 0;
  for (char c : name) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

Error checkBucketName(const std::string& bucket) {
  auto invalid = [&](const char* why) {
    return Error(strf("Bucket name %s is not valid: %s", bucket, why));
  };
  if (bucket.empty()) return Error("Bucket name cannot be empty");
  if (bucket.size() < 3 || bucket.size() > 63) return invalid("it must be 3 to 63 characters long");
  // This set has no slash, so a bucket name cannot add a segment to the request path.
  for (char c : bucket)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      return invalid("it may hold only letters, digits, '.', '-' and '_'");
  if (!std::isalnum(static_cast<unsigned char>(bucket.front())) ||
      !std::isalnum(static_cast<unsigned char>(bucket.back())))
    return invalid("it must begin and end with a letter or a digit");
  if (bucket.find("..") != std::string::npos) return invalid("it may not hold two dots in a row");
  if (isIpv4Like(bucket)) return invalid("it may not look like an IP address");
  return {};
}

Error checkObjectName(const std::string& name) {
  if (name.empty()) return Error("Object name cannot be empty");
  // The limit is in bytes, not characters: 400 characters of three bytes each make 1200 and fail.
  if (name.size() > 1024) return Error("Object name is longer than 1024 bytes");
  if (!isValidUtf8(name)) return Error("Object name is not valid UTF-8");
  return {};
}

// Runs ahead of each request. The client is tested first, so once this returns no error the caller
// may dereference it. Bucket operations pass false for withObject because they have no key to
// check.
Error checkNames(const MinioServer& server, const MinioParam& param, bool withObject) {
  if (!server.Client) return Error("Object store client is not initialised");
  if (Error err = checkBucketName(param.Bucket)) return err;
  if (withObject) return checkObjectName(param.ObjectName);
  return {};
}

// Works in one pass, so the result of a replacement is not read again: "&amp;lt;" becomes "&lt;",
// not "<". Entities outside the table, numeric ones included, stay as they are.
std::string xmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool replaced = false;
    for (const auto& [entity, ch] : entities) {
      if (s.substr(i, entity.size()) == entity) {
        out += ch;
        // One less than the entity's length, because the loop's own ++i steps over the last
        // character.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += '&';
  }
  return out;
}

// A text search, not an XML parser: it takes the first such tag at whatever depth and does not
// match a tag with attributes. A missing element and an empty one both give an empty string.
std::string xmlElement(std::string_view body, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = body.find(close, start);
  if (end == std::string_view::npos) return {};
  return xmlUnescape(body.substr(start, end - start));
}

struct Reply {
  // Stays 0 until the transfer has succeeded and perform reads the code from the handle.
  long status = 0;
  std::string reason;  // reason phrase of the status line
  std::string body;

  bool ok() const { return status >= 200 && status < 300; }
  // The store's own text for a failed request: the message of its XML error
  // document, else the status line.
  std::string errorText() const {
    std::string message = xmlElement(body, "Message");
    if (!message.empty()) return message;
    std::string code = xmlElement(body, "Code");
    if (!code.empty()) return code;
    std::string text = std::to_string(status);
    if (!reason.empty()) text += " " + reason;
    return text;
  }
};

// libcurl hands over the body in pieces, so each is appended. Returning a different count than was
// received would abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t readStatusLine(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n": the reason is what follows the code.
    auto* reason = static_cast<std::string*>(user);
    // One transfer can bring several status lines, such as an interim 100 before the final one;
    // clearing here lets the last one win.
    reason->clear();
    size_t first = line.find(' ');
    // Without a second space there is no reason phrase, and the text stays empty.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view rest = line.substr(second + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      reason->assign(rest);
    }
  }
  return size * count;
}

// These apply when the context gives no positive value. The second is only the base of the total
// limit, which grows with the bytes carried.
constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
constexpr std::chrono::milliseconds kDefaultTimeout{30000};
// The total limit of a request grows by a second for each MiB it carries.
constexpr curl_off_t kBytesPerExtraSecond = 1024 * 1024;

// What the progress callback of one request watches: the caller's flag and the
// request's total limit, which is known only once the sizes are.
struct Watch {
  // Borrowed from the CallContext, which outlives the request; null when the caller gave no flag.
  const std::atomic<bool>* cancelled = nullptr;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds base{0};
  std::chrono::milliseconds limit{0};  // the limit that was passed, once it was
  // Tells a timeout from a cancellation, since libcurl reports the same code for both.
  bool timedOut = false;
};

// libcurl calls this about once a second even while nothing moves.
int watchProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow) {
  auto* watch = static_cast<Watch*>(user);
  // A return value other than 0 makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
  if (watch->cancelled && watch->cancelled->load()) return 1;
  // A total is 0 while its size is unknown, so the larger of the expected and the moved bytes
  // counts. With a base of 30000 ms, an upload of 10 MiB may take 30000 + 10000 = 40000 ms.
  curl_off_t bytes = std::max(downTotal, downNow) + std::max(upTotal, upNow);
  auto limit = watch->base + std::chrono::milliseconds(bytes * 1000 / kBytesPerExtraSecond);
  if (std::chrono::steady_clock::now() - watch->started > limit) {
    watch->timedOut = true;
    watch->limit = limit;
    return 1;
  }
  return 0;
}

enum class Method { Head, Get, Put, Delete };

// One signed request to the store, on a handle of its own (calls may run
// concurrently). `path` is already percent-encoded.
Result<Reply> perform(const MinioClient& client, const CallContext& ctx, Method method, const std::string& path,
                      const std::string* payload = nullptr, const char* contentType = nullptr) {
  ensureCurlReady();
  auto connectTimeout = ctx.connectTimeout.count() > 0 ? ctx.connectTimeout : kDefaultConnectTimeout;
  long timeoutMs = 0;
  if (ctx.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than one counts as expired. This also
    // keeps timeoutMs from being 0 when a deadline is set, which libcurl would read as no limit.
    if (left.count() <= 0) return Error("context deadline exceeded");
    timeoutMs = static_cast<long>(left.count());
    connectTimeout = std::min(connectTimeout, left);
  }
  // Tested here as well as in watchProgress, so a call that is cancelled beforehand never opens a
  // connection.
  if (ctx.cancelled && ctx.cancelled->load()) return Error("context canceled");
  Watch watch;
  watch.cancelled = ctx.cancelled.get();
  watch.started = std::chrono::steady_clock::now();
  watch.base = ctx.timeout.count() > 0 ? ctx.timeout : kDefaultTimeout;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("Failed to create an HTTP handle for the object store");
  CURL* h = curl.get();

  static const std::string emptyPayload;
  const std::string& content = payload ? *payload : emptyPayload;
  std::string url = client.baseUrl + path;

  // The signature covers the payload hash; this curl signs the header but does
  // not add it, so it is set here for every request.
  curl_slist* headerList = nullptr;
  // curl_slist_append copies the text, so the temporary string may go away after the call.
  headerList = curl_slist_append(headerList, ("x-amz-content-sha256: " + sha256Hex(content)).c_str());
  // A header name without a value removes the header, so libcurl sends the body without first
  // waiting for a 100 Continue.
  headerList = curl_slist_append(headerList, "Expect:");
  // The body is set as post fields, for which libcurl would add its form content type by default.
  // The empty header takes that away when the caller names no type.
  if (method == Method::Put)
    headerList = curl_slist_append(headerList, contentType ? (std::string("Content-Type: ") + contentType).c_str()
                                                           : "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList, curl_slist_free_all);

  Reply reply;
  // Starts empty, so that a first byte other than zero means libcurl gave more detail than the
  // code's general text.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // keys are sent exactly as encoded
  // Limits the handle to the two schemes that Init puts in front of the address.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // libcurl computes the signature itself, taking the access key from the user name option and the
  // secret key from the password option.
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, kSigV4Provider);
  curl_easy_setopt(h, CURLOPT_USERNAME, client.accessKey.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, client.secretKey.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readStatusLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.reason);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  // Without a deadline this stays unset, and watchProgress alone limits the total time.
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Progress reporting is off by default, and watchProgress would not be called without this.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  switch (method) {
    case Method::Head:
      // Makes it a HEAD request and keeps libcurl from waiting for a body. The Reply then has no
      // error document, so errorText falls back to the status line.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Put:
      // Sent from memory as the request body so that the signer sees it.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      // The size is given because the content may hold zero bytes, which would otherwise end it
      // early. libcurl does not copy the data set below, so it must stay alive until the transfer
      // ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, content.data());
      break;
    case Method::Delete:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK && watch.timedOut) {
      return Error(strf("Timeout was reached: the object store did not answer within %lld ms",
                        static_cast<long long>(watch.limit.count())));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return Error("context canceled");
    std::string text = curl_easy_strerror(code);
    if (errorBuffer[0] != '\0') text += std::string(": ") + errorBuffer;
    return Error(text);
  }
  // A 4xx or 5xx answer reaches this point too, because libcurl treats it as a completed transfer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string bucketPath(const std::string& bucket) { return "/" + encodeObjectPath(bucket); }

std::string objectPath(const MinioParam& param) {
  return bucketPath(param.Bucket) + "/" + encodeObjectPath(param.ObjectName);
}

Error makeBucket(const MinioServer& server, const MinioParam& param) {
  if (Error err = checkNames(server, param, false)) return err;
  // Default region: no location document in the body.
  auto reply = perform(*server.Client, param.Ctx, Method::Put, bucketPath(param.Bucket));
  if (!reply) return reply.error();
  if (!reply->ok()) return Error(reply->errorText());
  return {};
}

Result<bool> bucketExists(const MinioServer& server, const MinioParam& param) {
  if (Error err = checkNames(server, param, false)) return err;
  auto reply = perform(*server.Client, param.Ctx, Method::Head, bucketPath(param.Bucket));
  if (!reply) return reply.error();
  if (reply->ok()) return true;
  // A missing bucket is a valid answer and not an error. Other failing codes, such as 403, leave
  // the question open and are returned as errors.
  if (reply->status == 404) return false;
  return Error(reply->errorText());
}

Error putObject(const MinioServer& server, const MinioParam& param) {
  if (Error err = checkNames(server, param, true)) return err;
  auto reply = perform(*server.Client, param.Ctx, Method::Put, objectPath(param), &param.FileContent,
                       "application/octet-stream");
  if (!reply) return reply.error();
  if (!reply->ok()) return Error(reply->errorText());
  return {};
}

}  // namespace

// The slash is kept so that a key's parts remain path segments: "a b/é" in UTF-8 becomes
// "a%20b/%C3%A9". Upper-case hex digits are the form that AWS signing uses.
std::string encodeObjectPath(const std::string& key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() * 3);
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

Error MinioServer::Init() {
  // Dropped before the checks, so after a failed Init the operations report a missing client and
  // do not go on with the earlier endpoint.
  Client.reset();
  if (Error err = checkEndpoint(ServerAddress)) return err;
  ensureCurlReady();
  // The address and keys are copied into the client, so later changes to the fields take effect
  // only when Init runs again.
  auto client = std::make_shared<MinioClient>();
  client->baseUrl = (SSL ? "https://" : "http://") + ServerAddress;
  client->accessKey = AccessKey;
  client->secretKey = SecretKey;
  Client = std::move(client);
  return {};
}

// Sends two requests when the bucket can be made and three when making fails but the bucket
// exists. All of them run under the same param.Ctx, so one deadline covers the whole upload.
Error MinioServer::Upload(const MinioParam& param) const {
  if (Error makeErr = makeBucket(*this, param)) {
    // Making fails as well when the bucket is there already; only a missing
    // bucket is an error then.
    auto exists = bucketExists(*this, param);
    if (!exists) return Error(strf("Check bucket if exist fail,%s ", exists.error()));
    if (!*exists) return Error(strf("Bucket:%s is not exist ", param.Bucket));
  }
  if (Error err = putObject(*this, param)) return Error(strf("Upload minio file fail,%s ", err));
  // One write, so that concurrent uploads never mix their lines.
  std::string line = "info key:" + param.ObjectName + " \n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

Result<std::string> MinioServer::Download(const MinioParam& param) const {
  // Has to come before the request, as it also makes sure that Client may be dereferenced.
  if (Error err = checkNames(*this, param, true)) return Error(strf("Download file fail,%s ", err));
  auto reply = perform(*Client, param.Ctx, Method::Get, objectPath(param));
  if (!reply) return Error(strf("Read file content fail,%s ", reply.error()));
  if (!reply->ok()) return Error(strf("Read file content fail,%s ", reply->errorText()));
  // The whole object is held in memory; moving the body out avoids a second copy.
  return std::move(reply->body);
}

// S3 answers a delete with success even when the key does not exist, so a result without error
// does not show that there was an object to remove.
Error MinioServer::Remove(const MinioParam& param) const {
  auto fail = [&](const std::string& text) {
    return Error(strf("Remove file:%s/%s fail,%s ", param.Bucket, param.ObjectName, text));
  };
  if (Error err = checkNames(*this, param, true)) return fail(err.text());
  // A plain delete of this one key. The force-delete header of some stores is
  // never sent: with it they remove every object whose key begins with this key.
  auto reply = perform(*Client, param.Ctx, Method::Delete, objectPath(param));
  if (!reply) return fail(reply.error().text());
  if (!reply->ok()) return fail(reply->errorText());
  return {};
}

}  // namespace vetrik::file_server
