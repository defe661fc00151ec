/*
 * Turns Boost.JSON values into compact text and text back into values, and converts names between
 * letter cases. The writers append to a string the caller owns, so writeValue can walk a nested
 * value recursively into one buffer, handing texts and object keys to writeString and fractions to
 * writeDouble. Writing has no error result: what JSON cannot hold is replaced, while parsing
 * reports bad input through its Result.
 */
#include "models/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vetrik::json {

// Each capital after the first character gets its own underscore, so "maxOpen" becomes "max_open"
// but "baseURL" becomes "base_u_r_l".
std::string snakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only A to Z are folded; other bytes, those of UTF-8 letters included, must match exactly.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Writes the low 16 bits only, so code must not exceed 0xFFFF; there is no surrogate pair form
// here.
void appendU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned cp = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for zero, and code points past the Unicode range; the
  // next test refuses surrogate halves.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass for
    // ASCII.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text cannot form a tag or entity when the JSON is embedded in HTML.
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // JSON has no form for these; they are written as null rather than as invalid JSON.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Fixed notation is kept to magnitudes that fit buf; 1e300 would need 301 digits. Zero is
  // excluded from the small range, or it would come out as 0e+00. A whole number gets no decimal
  // point: 3.0 is written as 3.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // e-07 -> e-7, as the usual JSON writers do.
    size_t n = s.size();
    // For "1e-07" the size is 5 and the zero at index 3 goes. Exponents such as -10 or -100 fail
    // the test and stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void writeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string: writeString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      // Free JSON objects are written with their keys sorted, like maps.
      const auto& obj = v.get_object();
      // Pointers are sorted instead of the pairs, so the const object keeps its order and no value
      // is copied.
      std::vector<const boost::json::key_value_pair*> kvs;
      kvs.reserve(obj.size());
      for (const auto& kv : obj) kvs.push_back(&kv);
      // The order is by bytes, so "Z" comes before "a".
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (auto* kv : kvs) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv->key());
        out += ':';
        writeValue(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

std::string kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "number";
    // A double is named with its text, such as "number 1.5", while integers give just "number".
    case boost::json::kind::double_: return "number " + encode(v);
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// The error_code overload reports malformed text without throwing. Empty text, and anything but
// white space after the first value, count as errors.
Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error("invalid JSON: " + ec.message());
  return v;
}

}  // namespace vetrik::json
