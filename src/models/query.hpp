// The generic list query body of the list screens, and the paging of a list answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"

namespace vetrik::models {

// Paging of a list: index of the first row, rows asked for, rows of the whole result.
struct PageInfo {
  int64_t startIndex = 0;
  int64_t pageSize = 0;
  int64_t totalRows = 0;
};
BOOST_DESCRIBE_STRUCT(PageInfo, (), (startIndex, pageSize, totalRows))

// One condition: name is a JSON key of the listed record; value is any JSON
// value (a list for "in").
struct QueryRequestFilterObj {
  std::string name;
  std::string Operator;
  boost::json::value value;
};
BOOST_DESCRIBE_STRUCT(QueryRequestFilterObj, (), (name, Operator, value))
VETRIK_TAGS(QueryRequestFilterObj, {"Operator", "operator", ""})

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
