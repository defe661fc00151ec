#include "api/context.hpp"

#include <string.h>

#include <algorithm>

namespace vetrik::api {

// The chain is kept by pointer, not copied, so it has to stay alive while its handlers run.
// Resetting the index lets the same context start another chain from its first handler.
void Context::run(const HandlerChain* chain) {
  chain_ = chain;
  index_ = 0;
  next();
}

void Context::next() {
  if (!chain_) return;
  while (index_ < chain_->size()) {
    // The index moves on before the handler runs. If the first of three handlers calls next(), the
    // inner loop runs the other two and leaves the index at 3, so the outer loop stops instead of
    // running them again.
    const Handler& h = (*chain_)[index_++];
    h(*this);
  }
}

std::string Context::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

const std::vector<std::pair<std::string, std::string>>& Context::queryPairs() const {
  // Parsed on first use and then kept, so a change to rawQuery after the first lookup is not seen.
  if (!queryCache_) queryCache_ = parseQuery(rawQuery);
  return *queryCache_;
}

std::string Context::query(const std::string& name) const {
  for (const auto& [k, v] : queryPairs()) {
    if (k == name) return v;
  }
  return {};
}

// Tells "?a" and "?a=" from a query without a; query() answers "" in all three cases.
bool Context::hasQuery(const std::string& name) const {
  for (const auto& kv : queryPairs()) {
    if (kv.first == name) return true;
  }
  return false;
}

std::string Context::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (vetrik::json::equalsFold(k, name)) return v;
  }
  return {};
}

// Replaces the value of the first field with this name, keeping its place and spelling, and
// appends a field only when none matches. It therefore cannot add a second field of the same name.
void Context::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : responseHeaders) {
    if (vetrik::json::equalsFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  responseHeaders.emplace_back(std::move(name), std::move(value));
}

void Context::writeJson(int httpStatus, std::string jsonText) {
  data(httpStatus, "application/json; charset=utf-8", std::move(jsonText));
}

void Context::data(int httpStatus, std::string contentType, std::string bytes) {
  status = httpStatus;
  setHeader("Content-Type", std::move(contentType));
  responseBody = std::move(bytes);
  written = true;
}

void Context::text(int httpStatus, std::string bodyText) {
  data(httpStatus, "text/plain", std::move(bodyText));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether a backslash at i of a quoted text escapes the next character.
// Browsers send a file name as it is inside the quotes (writing a quote of
// the name as %22), so only a quote or a backslash after it is escaped and
// any other backslash is part of the text.
bool escapes(std::string_view text, size_t i) {
  return text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\');
}

// Value of a parameter like name="x" inside a header value such as a
// Content-Disposition. A backslash right before the closing quote is kept:
// a file named a\ comes as filename="a\".
std::string headerParam(std::string_view value, std::string_view key) {
  // The next ";" outside a quoted text, npos when there is none.
  auto nextSemi = [&](size_t from) {
    bool quoted = false;
    for (size_t i = from; i < value.size(); ++i) {
      if (quoted && escapes(value, i)) ++i;
      else if (value[i] == '"') quoted = !quoted;
      else if (!quoted && value[i] == ';') return i;
    }
    return std::string_view::npos;
  };
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = nextSemi(pos);
    std::string_view part = trimView(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && vetrik::json::equalsFold(trimView(part.substr(0, eq)), key)) {
      std::string_view v = trimView(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
          if (i + 2 < v.size() && escapes(v, i)) ++i;
          out += v[i];
        }
        return out;
      }
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return {};
}

}  // namespace

std::string urlDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after the "%": "%2F" gives 2 * 16 + 15 = 47, which is "/".
    // Anything else, such as "%zz" or "%4" at the end, is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plusAsSpace) c = ' ';
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays inside
  // its name or value. Empty pieces are dropped: "a=1&&b" gives ("a","1") and ("b","").
  while (pos <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', pos);
    std::string_view part = rawQuery.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(urlDecode(part, true), std::string());
      else out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

namespace {

// The name, file name and content type of one part, from its header lines.
FormPart partHeaders(std::string_view hdrs) {
  FormPart part;
  size_t lp = 0;
  while (lp < hdrs.size()) {
    size_t le = hdrs.find("\r\n", lp);
    std::string_view line = hdrs.substr(lp, le == std::string_view::npos ? std::string_view::npos : le - lp);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trimView(line.substr(0, colon));
      std::string_view value = trimView(line.substr(colon + 1));
      if (vetrik::json::equalsFold(name, "Content-Disposition")) {
        part.name = headerParam(value, "name");
        part.fileName = headerParam(value, "filename");
      } else if (vetrik::json::equalsFold(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    if (le == std::string_view::npos) break;
    lp = le + 2;
  }
  return part;
}

}  // namespace

Result<FormPart> Context::formFile(const std::string& field) const {
  std::string ctype = header("Content-Type");
  std::string lower = vetrik::json::lowerAscii(ctype);
  if (lower.rfind("multipart/form-data", 0) != 0) return Error("request Content-Type isn't multipart/form-data");
  std::string boundary = headerParam(ctype, "boundary");
  if (boundary.empty()) return Error("no multipart boundary param in Content-Type");
  const std::string delim = "--" + boundary;
  const std::string nextDelim = "\r\n" + delim;
  // A boundary may be as long as a head (64 KiB) and of one repeated byte:
  // compared at each byte of the body, it would cost the body's size times
  // its own. memmem's search stays linear in both.
  auto find = [&](const std::string& needle, size_t from) {
    const void* found = ::memmem(body.data() + from, body.size() - from, needle.data(), needle.size());
    return found ? static_cast<size_t>(static_cast<const char*>(found) - body.data()) : std::string::npos;
  };
  // The whole body is walked, so that a body broken after the file is
  // refused as before, but only the file's part is copied out of it.
  std::optional<FormPart> file;
  size_t count = 0;
  size_t pos = find(delim, 0);
  if (pos == std::string::npos) return Error("multipart: NextPart: EOF");
  while (true) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return Error("multipart: malformed part delimiter");
    if (++count > kMaxFormParts) return Error(strf("multipart: more than %d parts", kMaxFormParts));
    pos += 2;
    // A part without headers has its blank line right after the delimiter.
    size_t headerEnd = body.compare(pos, 2, "\r\n") == 0 ? pos - 2 : body.find("\r\n\r\n", pos);
    if (headerEnd == std::string::npos) return Error("multipart: malformed part headers");
    size_t dataStart = headerEnd + 4;
    size_t next = find(nextDelim, dataStart);
    if (next == std::string::npos) return Error("multipart: NextPart: EOF");
    if (!file) {
      FormPart part = partHeaders(std::string_view(body).substr(pos, headerEnd > pos ? headerEnd - pos : 0));
      if (part.name == field && !part.fileName.empty()) {
        part.data = body.substr(dataStart, next - dataStart);
        file = std::move(part);
      }
    }
    pos = next + 2;
  }
  if (!file) return Error("http: no such file");
  return std::move(*file);
}

}  // namespace vetrik::api
