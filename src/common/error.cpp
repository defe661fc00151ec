/*
 * Builds message texts from printf-style formats. format walks the format string, copies literal
 * runs, and rebuilds each conversion from its parsed flags, width and precision, so that it fits
 * the type the Arg really holds and not the one the format names. Texts are padded and cut by
 * hand, while numbers and pointers go through snprintf one conversion at a time. vstrf is the
 * separate path for a va_list and leaves the formatting to vsnprintf.
 */
#include "common/error.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vetrik {

std::string vstrf(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up its list, so it runs on a copy and ap stays fresh for the second
  // pass over long texts.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  // vsnprintf returns the full length without the NUL, so 511 characters still fit and 512 need
  // the heap buffer.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), static_cast<size_t>(n));
}

namespace format_detail {

namespace {

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isLength(char c) { return c == 'h' || c == 'l' || c == 'L' || c == 'j' || c == 'z' || c == 't' || c == 'q'; }

// printf of one conversion; the form holds exactly one value conversion.
template <class V>
void appendPrintf(std::string& out, const std::string& form, V value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, form.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    // Appending by count keeps a NUL that %c wrote.
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), form.c_str(), value);
  out.append(big.data(), static_cast<size_t>(n));
}

// Serves the integer conversions as well as "*" widths and precisions. Fractions are cut off, and
// texts or pointers count as 0.
long long asSigned(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Signed: return a.i;
    case Arg::Kind::Unsigned: return static_cast<long long>(a.u);
    case Arg::Kind::Float: return static_cast<long long>(a.f);
    default: return 0;
  }
}

// The text of a %s argument: texts whole, C strings up to their NUL (never
// past the precision), anything else in its plain printf form.
std::string_view textOf(const Arg& a, int precision, std::string& scratch) {
  switch (a.kind) {
    case Arg::Kind::Text: return a.text;
    case Arg::Kind::CText:
      if (!a.ctext) return "(null)";
      // With a precision the scan stops there, so a C string without a NUL can be passed if it
      // holds that many bytes.
      return std::string_view(a.ctext, precision >= 0 ? strnlen(a.ctext, static_cast<size_t>(precision))
                                                      : std::strlen(a.ctext));
    case Arg::Kind::Signed: appendPrintf(scratch, "%lld", a.i); return scratch;
    case Arg::Kind::Unsigned: appendPrintf(scratch, "%llu", a.u); return scratch;
    case Arg::Kind::Float: appendPrintf(scratch, "%Lg", a.f); return scratch;
    case Arg::Kind::Pointer: appendPrintf(scratch, "%p", a.p); return scratch;
  }
  return {};
}

}  // namespace

std::string format(const char* fmt, const Arg* args, size_t count) {
  std::string out;
  size_t next = 0;
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string flags;
    while (isFlag(*p)) flags += *p++;
    bool missing = false;
    int width = -1;
    if (*p == '*') {
      ++p;
      if (next < count) {
        width = static_cast<int>(asSigned(args[next++]));
        // As in printf, a negative width from an argument means left alignment: -5 becomes the
        // flag "-" and width 5.
        if (width < 0) {
          flags += '-';
          width = -width;
        }
      } else {
        missing = true;
      }
    } else if (std::isdigit(static_cast<unsigned char>(*p))) {
      width = 0;
      while (std::isdigit(static_cast<unsigned char>(*p))) width = width * 10 + (*p++ - '0');
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        ++p;
        if (next < count) {
          long long v = asSigned(args[next++]);
          // As in printf, a negative precision counts as none given.
          precision = v < 0 ? -1 : static_cast<int>(v);
        } else {
          missing = true;
        }
      } else {
        while (std::isdigit(static_cast<unsigned char>(*p))) precision = precision * 10 + (*p++ - '0');
      }
    }
    while (isLength(*p)) ++p;
    char conv = *p;
    // At the end of the format p stays on the NUL, so the loop ends and a lone "%" is copied as it
    // stands.
    if (conv) ++p;
    // A conversion without its argument, or one this formatter does not know, stays as written.
    if (missing || next >= count || conv == '\0' || !std::strchr("sdiuxXocfFeEgGaAp", conv)) {
      out.append(start, static_cast<size_t>(p - start));
      continue;
    }
    const Arg& a = args[next++];
    std::string form = "%" + flags;
    if (width >= 0) form += std::to_string(width);
    if (precision >= 0) form += "." + std::to_string(precision);

    // What the argument holds wins over the letter: a text under %d is still written as text, and
    // %s takes a number too.
    bool asText = conv == 's' || a.kind == Arg::Kind::Text || a.kind == Arg::Kind::CText ||
                  (conv == 'p' && a.kind != Arg::Kind::Pointer);
    if (asText) {
      // Texts are padded and cut here by bytes, so they may hold any byte.
      std::string scratch;
      std::string_view text = textOf(a, conv == 's' ? precision : -1, scratch);
      if (conv == 's' && precision >= 0 && text.size() > static_cast<size_t>(precision))
        text = text.substr(0, static_cast<size_t>(precision));
      // Padding is worked out after the cut: "%5.2s" with "abc" gives three spaces and then "ab".
      size_t pad = width > 0 && text.size() < static_cast<size_t>(width) ? static_cast<size_t>(width) - text.size() : 0;
      bool left = flags.find('-') != std::string::npos;
      if (!left) out.append(pad, ' ');
      out.append(text);
      if (left) out.append(pad, ' ');
    } else if (a.kind == Arg::Kind::Pointer) {
      appendPrintf(out, "%" + flags + (width >= 0 ? std::to_string(width) : "") + "p", a.p);
    } else if (conv == 'd' || conv == 'i') {
      // The format's own length modifiers were skipped; the value is a long long, so "%5d" becomes
      // "%5lld".
      appendPrintf(out, form + "ll" + conv, asSigned(a));
    } else if (conv == 'c') {
      appendPrintf(out, "%" + flags + (width >= 0 ? std::to_string(width) : "") + "c", static_cast<int>(asSigned(a)));
    } else if (std::strchr("uxXo", conv)) {
      unsigned long long v = a.kind == Arg::Kind::Unsigned ? a.u : static_cast<unsigned long long>(asSigned(a));
      appendPrintf(out, form + "ll" + conv, v);
    } else {
      // Integers are widened, so %f takes them as well: "%.1f" with 3 gives "3.0".
      long double v = a.kind == Arg::Kind::Float ? a.f
                      : a.kind == Arg::Kind::Unsigned ? static_cast<long double>(a.u)
                                                       : static_cast<long double>(a.i);
      appendPrintf(out, form + "L" + conv, v);
    }
  }
  return out;
}

}  // namespace format_detail

}  // namespace vetrik
