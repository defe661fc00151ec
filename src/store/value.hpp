// Values bound to the placeholders of a statement, and their print forms in
// the SQL log: the values of a statement and the time it took.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vetrik::store {

using ValueBase = std::variant<std::monostate, std::string, int64_t, double, bool>;

// A value bound to one "?" placeholder: NULL (monostate), text, integer,
// number or boolean. Values never become part of the SQL text.
struct Value : ValueBase {
  Value() = default;
  Value(std::monostate) {}                                       // NOLINT: implicit by design
  Value(std::nullptr_t) {}                                       // NOLINT
  Value(const std::string& s) : ValueBase(s) {}                  // NOLINT
  Value(std::string&& s) : ValueBase(std::move(s)) {}            // NOLINT
  Value(std::string_view s) : ValueBase(std::string(s)) {}       // NOLINT
  Value(const char* s) {                                         // NOLINT
    if (s) emplace<std::string>(s);
  }
  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Value(I i) : ValueBase(static_cast<int64_t>(i)) {}  // NOLINT
  Value(bool b) : ValueBase(b) {}                     // NOLINT
  Value(double d) : ValueBase(d) {}                   // NOLINT
  Value(float d) : ValueBase(static_cast<double>(d)) {}  // NOLINT

  bool isNull() const { return index() == 0; }
  // Print form of the SQL log: texts as they are (no quotes), integers and
  // numbers in their shortest form, true/false, NULL.
  std::string text() const;
};

// The values of a statement as the SQL log prints them: "[a 1 true]", "[]".
std::string formatParams(const std::vector<Value>& params);

// A duration as text: 512ns, 830.2µs, 1.25ms, 1.5s, 1m3.5s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);
// Milliseconds of a duration text: "µs" texts divided by 1000, "ms" texts as
// they stand, "s" texts without "m" times 1000, otherwise minutes before the
// first "m" and seconds after it; a part that is not a number counts as 0.
double durationTextToMs(std::string_view text);

}  // namespace vetrik::store
