// The texts of form values, as requests and tasks store and compare them: a
// JSON value as text, a list's elements joined, a text cut at a separator.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

namespace vetrik::services {

// The text of a JSON value: a text as it is, null as "", anything else as its JSON text.
std::string valueText(const boost::json::value& v);

// The parts of a text between the separators ("" gives one empty part).
std::vector<std::string> splitText(const std::string& text, char sep);

// The texts of a list's elements joined with ",".
std::string joinListText(const boost::json::array& list);

}  // namespace vetrik::services
