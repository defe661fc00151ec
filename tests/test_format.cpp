// Message formatting: texts go in whole, everything else as printf writes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

using namespace vetrik;

namespace {

using namespace std::string_literals;

TEST(Format, TextsGoInWholeByTheirLength) {
  const std::string id("a\0b", 3);
  EXPECT_EQ(strf("Can not find any request with id:%s ", id), "Can not find any request with id:a\0b "s);
  EXPECT_EQ(strf("[%s]", std::string_view(id)), "[a\0b]"s);
  EXPECT_EQ(Error::make("x:%s,%s", Error(id), id).text(), "x:a\0b,a\0b"s);
  // Widths and precisions count bytes of the text.
  EXPECT_EQ(strf("[%5s|%-5s|%.2s]", id, id, id), "[  a\0b|a\0b  |a\0]"s);
  // A C string ends at its first NUL, and is never read past a precision.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(strf("%.*s", 2, unterminated), "xy");
  const char* cut = id.c_str();
  EXPECT_EQ(strf("%s|%s", cut, static_cast<const char*>(nullptr)), "a|(null)");
}

TEST(Format, NumbersAndOtherConversionsFollowPrintf) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {strf("%d %i %03d %-3d|", 7, -8, 5, 4), "7 -8 005 4  |"},
      {strf("%lld %zu %lu", static_cast<long long>(3000000000LL), size_t{42}, 9UL), "3000000000 42 9"},
      {strf("%lld", INT64_MIN), "-9223372036854775808"},
      {strf("%llu", UINT64_MAX), "18446744073709551615"},
      {strf("%x %X %o %c", 255, 255u, 8, 'A'), "ff FF 10 A"},
      {strf("%.0f %.2f %g", 2.5, 3.14159, 0.5), "2 3.14 0.5"},
      {strf("100%% of %s", "it"), "100% of it"},
      {strf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
      {strf("no arguments"), "no arguments"},
      // A conversion without its argument stays as written; extra arguments are left out.
      {strf("%s and %s", "one"), "one and %s"},
      {strf("just %d", 1, 2), "just 1"},
      // A text for a number conversion, or a number for %s, is written as it is.
      {strf("%d|%s", "t"s, 12), "t|12"},
      {strf("%s", true), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
