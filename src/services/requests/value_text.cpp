/*
 * Turns JSON form values into plain text and cuts such text at a separator; a list goes element by
 * element through the single-value conversion, so a nested list lands in the result as JSON text.
 */
#include "services/requests/value_text.hpp"

#include "common/json.hpp"

namespace vetrik::services {

std::string valueText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return std::string();
  std::string out;
  json::writeValue(out, v);
  return out;
}

std::vector<std::string> splitText(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string joinListText(const boost::json::array& list) {
  std::string joined;
  // A flag decides on the comma, not joined.empty(), so ["", "a"] gives ",a".
  bool first = true;
  for (const auto& e : list) {
    if (!first) joined += ",";
    first = false;
    joined += valueText(e);
  }
  return joined;
}

}  // namespace vetrik::services
