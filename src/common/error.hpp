// common, shared and models are the floor every room stands on (errors, JSON,
// time stamps and logs; the logger, SMTP client, JWT check, cipher, object
// store and ids; the records): they include nothing above them.
//
// Error values carried upward, Go style: an empty Error means success.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vetrik {

namespace format_detail {

// One argument of strf, taken by what it holds rather than by its C type.
struct Arg {
  enum class Kind { Text, CText, Signed, Unsigned, Float, Pointer };
  Kind kind = Kind::Text;
  std::string_view text;          // Text: the whole text, NUL bytes included
  const char* ctext = nullptr;    // CText: a C string, read up to its NUL (or the precision)
  long long i = 0;
  unsigned long long u = 0;
  long double f = 0;
  const void* p = nullptr;
};

template <class T>
Arg toArg(const T& v) {
  Arg a;
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, char> ||
                (std::is_integral_v<T> && std::is_signed_v<T>)) {
    a.kind = Arg::Kind::Signed;
    a.i = static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::Unsigned;
    a.u = static_cast<unsigned long long>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return toArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::Float;
    a.f = static_cast<long double>(v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    a.kind = Arg::Kind::CText;
    a.ctext = static_cast<const char*>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.text = std::string_view(v);
  } else if constexpr (requires { { v.text() } -> std::convertible_to<std::string_view>; }) {
    a.text = std::string_view(v.text());
  } else if constexpr (requires { { v.c_str() } -> std::convertible_to<const char*>; }) {
    a.kind = Arg::Kind::CText;
    a.ctext = v.c_str();
  } else if constexpr (std::is_pointer_v<T>) {
    a.kind = Arg::Kind::Pointer;
    a.p = static_cast<const void*>(v);
  } else {
    static_assert(std::is_void_v<T>, "strf: no text form for this argument");
  }
  return a;
}

std::string format(const char* fmt, const Arg* args, size_t count);

}  // namespace format_detail

// printf-style formatting for the system's message texts ("...%s "). Texts
// (std::string, std::string_view, Error) go in whole by their length, NUL
// bytes included; C strings, numbers and pointers are formatted as printf does.
template <class... A>
std::string strf(const char* fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return format_detail::format(fmt, nullptr, 0);
  } else {
    const format_detail::Arg list[] = {format_detail::toArg(args)...};
    return format_detail::format(fmt, list, sizeof...(A));
  }
}
std::string vstrf(const char* fmt, va_list ap);

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  template <class... A>
  static Error make(const char* fmt, const A&... args) {
    return Error(strf(fmt, args...));
  }

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
  bool set_ = false;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}     // NOLINT: implicit by design

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace vetrik
