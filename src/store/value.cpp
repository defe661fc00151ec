/*
 * Turns bound values and durations into log text, and duration text back into milliseconds.
 * formatDuration picks the unit by size and works in whole integers, so its digits are exact;
 * durationTextToMs recognises the unit by an ordered series of tests.
 */
#include "store/value.hpp"

#include <charconv>

namespace vetrik::store {

namespace {

std::string shortestDouble(double d) {
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double; 64 bytes are ample for that.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The digits of v / 10^prec with the fraction's trailing zeros dropped.
std::string decimal(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Restores the zeros that to_string loses: v=1050000 with prec 6 leaves 50000, padded to 050000,
  // giving "1.05" and not "1.5".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// A number that reads whole, else 0.
double numberOr0(std::string_view s) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // Trailing characters count as failure too, so "5x" gives 0 and not 5.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return d;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    pos = at + what.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string Value::text() const {
  // The numbers are positions in ValueBase; changing the order of its types means changing these
  // cases.
  switch (index()) {
    case 1: return std::get<std::string>(*this);
    case 2: return std::to_string(std::get<int64_t>(*this));
    case 3: return shortestDouble(std::get<double>(*this));
    case 4: return std::get<bool>(*this) ? "true" : "false";
    default: return "NULL";
  }
}

std::string formatParams(const std::vector<Value>& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ' ';
    out += params[i].text();
  }
  out += ']';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose positive counterpart
  // does not fit.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimal(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + decimal(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  // For 63.5 seconds, secs is 63: the rest 3.5 gives "3.5s", then "1m" goes in front.
  std::string out = decimal((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  if (secs >= 60) out = std::to_string((secs / 60) % 60) + "m" + out;
  if (secs >= 3600) out = std::to_string(secs / 3600) + "h" + out;
  return sign + out;
}

double durationTextToMs(std::string_view text) {
  constexpr std::string_view micro = "\xC2\xB5s";
  // Must be tested first, since this unit also contains an "s" and would pass for seconds below.
  if (text.find(micro) != std::string_view::npos) return numberOr0(removeAll(text, micro)) / 1000;
  if (endsWith(text, "ms")) return numberOr0(text.substr(0, text.size() - 2));
  bool hasM = text.find('m') != std::string_view::npos;
  if (text.find('s') != std::string_view::npos && !hasM) return numberOr0(removeAll(text, "s")) * 1000;
  // A bare number counts as minutes: "2" gives 120000.
  if (!hasM) return numberOr0(text) * 60 * 1000;
  size_t m = text.find('m');
  std::string_view seconds = text.substr(m + 1);
  if (endsWith(seconds, "s")) seconds.remove_suffix(1);
  // "1m3.5s" gives (60*1 + 3.5)*1000 = 63500.
  return (60 * numberOr0(text.substr(0, m)) + numberOr0(seconds)) * 1000;
}

}  // namespace vetrik::store
