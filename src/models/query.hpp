// The generic list query body of the list screens, and the paging of a list answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/response.hpp"

namespace vetrik::models {

// One condition: name is a JSON key of the listed record; value is any JSON
// value (a list for "in").
struct QueryRequestFilterObj {
  std::string name;
  std::string op;  // JSON "operator"
  boost::json::value value;
};
BOOST_DESCRIBE_STRUCT(QueryRequestFilterObj, (), (name, op, value))
VETRIK_TAGS(QueryRequestFilterObj, {"op", "operator", ""})

struct QueryRequestSorting {
  bool asc = false;
  std::string field;
};
BOOST_DESCRIBE_STRUCT(QueryRequestSorting, (), (asc, field))

struct QueryRequestDialect {
  std::map<std::string, std::string> associatedData;
  std::string queryMode;
};
BOOST_DESCRIBE_STRUCT(QueryRequestDialect, (), (associatedData, queryMode))

struct QueryRequestParam {
  std::vector<QueryRequestFilterObj> filters;
  std::optional<QueryRequestDialect> dialect;
  bool paging = false;
  std::optional<PageInfo> pageable;
  std::optional<QueryRequestSorting> sorting;
  std::vector<std::string> resultColumns;
};
BOOST_DESCRIBE_STRUCT(QueryRequestParam, (), (filters, dialect, paging, pageable, sorting, resultColumns))

}  // namespace vetrik::models
