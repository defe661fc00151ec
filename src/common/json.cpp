#include "common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace vetrik::json {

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

template <class Out>
void appendU(Out& out, unsigned code) {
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
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

namespace {

// The length of what escapeText writes, without writing it.
struct Length {
  size_t n = 0;
  Length& operator+=(char) {
    ++n;
    return *this;
  }
  Length& operator+=(const char* t) {
    n += std::strlen(t);
    return *this;
  }
  void append(const char*, size_t k) { n += k; }
};

// The inside of a JSON text. With forPages, "<", ">", "&", U+2028 and U+2029
// are escaped too, so that the text can go into a page or a script unchanged.
template <class Out>
void escapeText(Out& out, std::string_view s, bool forPages) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          if (forPages) appendU(out, c);
          else out += static_cast<char>(c);
          break;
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
    if (forPages && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
}

void writeText(std::string& out, std::string_view s, bool forPages) {
  // A large text (a whole body in the access log) is measured first, so that
  // its line is not grown by doubling; the room left over takes the rest of
  // the line.
  size_t room = s.size() + 2;
  if (s.size() > (1u << 20)) {
    Length length;
    escapeText(length, s, forPages);
    room = length.n + 64;
  }
  out.reserve(out.size() + room);
  out += '"';
  escapeText(out, s, forPages);
  out += '"';
}

}  // namespace

void writeString(std::string& out, std::string_view s) { writeText(out, s, true); }

void writePlainString(std::string& out, std::string_view s) { writeText(out, s, false); }

void writeDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // JSON has no form for these; they are written as null rather than as invalid JSON.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // e-07 -> e-7, as the usual JSON writers do.
    size_t n = s.size();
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
      std::vector<const boost::json::key_value_pair*> kvs;
      kvs.reserve(obj.size());
      for (const auto& kv : obj) kvs.push_back(&kv);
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

Error ReadBudget::charge(size_t count, size_t each, const std::string& path) {
  if (count == 0) return {};
  if (count > left / each) {
    return Error("json: field " + (path.empty() ? std::string("value") : path) + " goes past the " +
                 std::to_string(limit >> 20) + " MiB of records one text may fill");
  }
  left -= count * each;
  return {};
}

std::string kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "number";
    case boost::json::kind::double_: return "number " + encode(v);
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the value as the library's own parser does, and stops at the first
// thing past the limits. It keeps the keys and indexes of the open lists and
// objects, so that a refusal can say where it happened.
class BoundedBuilder {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  BoundedBuilder(const ParseLimits& limits, boost::json::storage_ptr sp) : limits_(limits) { st.reset(std::move(sp)); }

  boost::json::value_stack st;
  std::string failure;  // why the parse was stopped; empty for a syntax error

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t n, error_code&) {
    st.push_object(n);
    open_.pop_back();
    return true;
  }
  bool on_array_begin(error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    open_.pop_back();
    return true;
  }
  // n is the length of the key so far, this part included.
  bool on_key_part(string_view s, std::size_t n, error_code&) {
    st.push_chars(s);
    keyPart(s, n);
    return true;
  }
  bool on_key(string_view s, std::size_t n, error_code&) {
    st.push_key(s);
    keyPart(s, n);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!count(ec)) return false;
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    number_.clear();
    if (!count(ec)) return false;
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code& ec) {
    number_.clear();
    if (!count(ec)) return false;
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    if (!count(ec)) return false;
    if (!std::isfinite(d)) {
      // Beyond what a double holds; as a value it would be lost on the way out.
      return stop("json: cannot unmarshal number " + number_ + " into field " + where(), ec);
    }
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code& ec) {
    if (!count(ec)) return false;
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code& ec) {
    if (!count(ec)) return false;
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  struct Open {
    bool object = false;
    size_t count = 0;
    std::string key;
  };

  void keyPart(string_view s, std::size_t n) {
    std::string& key = open_.back().key;
    if (n == s.size()) key.clear();
    key.append(s.data(), s.size());
  }

  bool open(bool object, error_code& ec) {
    if (!count(ec)) return false;
    open_.push_back(Open{object, 0, {}});
    return true;
  }

  // One more value: in the text, and in the list or object it is part of.
  bool count(error_code& ec) {
    if (++values_ > limits_.maxValues) {
      return stop("json: the text holds more than " + std::to_string(limits_.maxValues) + " values", ec);
    }
    if (open_.empty()) return true;
    Open& o = open_.back();
    if (++o.count > limits_.maxListLength) {
      std::string at = where(open_.size() - 1);
      return stop(std::string(o.object ? "json: object " : "json: list ") + (at.empty() ? "at the top" : at) +
                      " holds more than " + std::to_string(limits_.maxListLength) +
                      (o.object ? " members" : " elements"),
                  ec);
    }
    return true;
  }

  bool stop(std::string why, error_code& ec) {
    failure = std::move(why);
    ec = boost::json::error::exception;
    return false;
  }

  // The place of the current value, as the reader names fields ("a.b[2]"):
  // within the first `levels` open lists and objects.
  std::string where(size_t levels) const {
    std::string out;
    for (size_t i = 0; i < levels && i < open_.size(); ++i) {
      const Open& o = open_[i];
      if (o.object) {
        if (!out.empty()) out += '.';
        out += o.key;
      } else {
        out += '[' + std::to_string(o.count ? o.count - 1 : 0) + ']';
      }
    }
    return out;
  }
  std::string where() const {
    std::string at = where(open_.size());
    return at.empty() ? "value" : at;
  }

  ParseLimits limits_;
  size_t values_ = 0;
  std::vector<Open> open_;
  std::string number_;
};

}  // namespace

Result<boost::json::value> parse(std::string_view text, const ParseLimits& limits) {
  boost::json::parse_options opt;
  opt.max_depth = limits.maxDepth;
  // The tree lives only while it is read into records (which copy what they
  // keep), so its parts come from one growing arena that is freed at once.
  boost::json::basic_parser<BoundedBuilder> p(opt, limits, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    if (!p.handler().failure.empty()) return Error(std::move(p.handler().failure));
    if (ec == boost::json::error::too_deep) {
      return Error("json: lists and objects nest deeper than " + std::to_string(limits.maxDepth) + " levels");
    }
    return Error("invalid JSON: " + ec.message());
  }
  return p.handler().st.release();
}

}  // namespace vetrik::json
