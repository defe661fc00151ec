// Records of reference filters and of the Halvic entity query.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/json.hpp"

namespace vetrik::models {

// One condition of an entity query; `condition` is a text, a list of texts or null.
struct EntityQueryObj {
  std::string attrName;
  std::string op;
  boost::json::value condition;
};
BOOST_DESCRIBE_STRUCT(EntityQueryObj, (), (attrName, op, condition))

// The body of an entity query. An empty criteria has an empty attrName and op
// and a null condition; absent additional filters are written as null.
struct EntityQueryParam {
  EntityQueryObj criteria;
  std::optional<std::vector<EntityQueryObj>> additionalFilters;
};
BOOST_DESCRIBE_STRUCT(EntityQueryParam, (), (criteria, additionalFilters))

// Where the values of a reference filter's condition come from: type
// "expression" (value: the expression text) or "array" (value: a list of texts).
struct CiDataRefFilterRight {
  std::string type;
  boost::json::value value;
};
BOOST_DESCRIBE_STRUCT(CiDataRefFilterRight, (), (type, value))

// One filter of a reference filter object: left is name "[" attribute "]".
struct CiDataRefFilterObj {
  std::string left;
  std::string oper;
  CiDataRefFilterRight right;
};
BOOST_DESCRIBE_STRUCT(CiDataRefFilterObj, (), (left, oper, right))
VETRIK_TAGS(CiDataRefFilterObj, {"oper", "operator", ""})

// One parsed segment of a reference filter expression, as it is logged.
struct ExpressionSqlObj {
  std::string table;
  std::string indexTableName;
  std::string leftJoinColumn;
  std::string rightJoinColumn;
  std::string whereSql;
  std::vector<EntityQueryObj> filters;
  std::string resultColumn;
  std::string refColumn;
  std::string multiRefTable;
};
BOOST_DESCRIBE_STRUCT(ExpressionSqlObj, (),
                      (table, indexTableName, leftJoinColumn, rightJoinColumn, whereSql, filters, resultColumn,
                       refColumn, multiRefTable))
VETRIK_TAGS(ExpressionSqlObj, {"indexTableName", "index_table_name", ""}, {"leftJoinColumn", "left_join_column", ""},
            {"rightJoinColumn", "right_join_column", ""}, {"whereSql", "where_sql", ""},
            {"resultColumn", "result_column", ""}, {"refColumn", "ref_column", ""},
            {"multiRefTable", "multi_ref_table", ""})

}  // namespace vetrik::models
