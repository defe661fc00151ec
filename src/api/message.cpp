/*
 * Judges a request head before its body is read, copies it into a Context, and tests the answer's
 * header fields before they go out. framingRefusal, expectsContinue and readHead work on the same
 * parsed head, while unwritableHeader looks at what the handlers left in ctx.responseHeaders. No
 * state is kept between calls.
 */
#include "api/message.hpp"

#include <array>

#include "common/json.hpp"

namespace vetrik::api {

namespace http = boost::beast::http;

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool knownCoding(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kCodings = {"chunked", "compress", "deflate",
                                                              "gzip",    "x-compress", "x-gzip"};
  for (auto c : kCodings) {
    if (vetrik::json::equalsFold(name, c)) return true;
  }
  return false;
}

}  // namespace

// Counts the codings of all Transfer-Encoding fields together, so a list split over two fields is
// judged like one. "gzip, chunked" holds two known codings and gives 400; "foo, chunked" gives
// 501, because unknown is tested first; a field with an empty value holds no coding and gives 400.
unsigned framingRefusal(const http::request_header<>& head) {
  bool present = false;
  size_t codings = 0;
  bool chunkedAlone = false;
  bool unknown = false;
  for (const auto& f : head) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view list = f.value();
    while (true) {
      size_t comma = list.find(',');
      std::string_view item = trimBlanks(list.substr(0, comma));
      if (!item.empty()) {
        ++codings;
        std::string_view name = trimBlanks(item.substr(0, item.find(';')));
        if (!knownCoding(name)) unknown = true;
        // Compares the whole item, not the name cut at ";", so "chunked;a=1" counts as known but
        // still ends in 400.
        chunkedAlone = codings == 1 && vetrik::json::equalsFold(item, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!present) return 0;
  if (unknown) return 501;
  if (!chunkedAlone || codings != 1) return 400;
  if (head.version() < 11 || head.find(http::field::content_length) != head.end()) return 400;
  return 0;
}

bool expectsContinue(const http::request_header<>& head) {
  if (head.version() < 11) return false;
  auto it = head.find(http::field::expect);
  return it != head.end() && vetrik::json::equalsFold(trimBlanks(it->value()), "100-continue");
}

void readHead(Context& ctx, const http::request_header<>& head, const std::string& remoteIp) {
  ctx.method = std::string(head.method_string());
  ctx.target = std::string(head.target());
  std::string_view target = head.target();
  size_t q = target.find('?');
  // The split at "?" comes before decoding, so an escaped "%3F" stays part of the path.
  ctx.path = urlDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) ctx.rawQuery = std::string(target.substr(q + 1));
  for (const auto& f : head) ctx.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ctx.remoteIp = remoteIp;
}

bool writableHeader(std::string_view name, std::string_view value) {
  // The length 3 is needed: built from the bare literal, the view would end at the NUL and miss
  // it.
  auto clean = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; };
  return !name.empty() && clean(name) && clean(value);
}

const std::pair<std::string, std::string>* unwritableHeader(const Context& ctx) {
  for (const auto& h : ctx.responseHeaders) {
    if (!writableHeader(h.first, h.second)) return &h;
  }
  return nullptr;
}

}  // namespace vetrik::api
