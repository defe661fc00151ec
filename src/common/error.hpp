// Error values carried upward, Go style: an empty Error means success.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <utility>

namespace vetrik {

// printf-style formatting for the system's message texts ("...%s ").
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap);

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}
  static Error make(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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
