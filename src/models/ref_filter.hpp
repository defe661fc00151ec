// Records of reference-data selection and of reference filters. The entity
// query records (EntityQueryObj, EntityQueryParam) are in models/halvic.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/halvic.hpp"
#include "models/query.hpp"

namespace vetrik::models {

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

// The input of one reference-data selection. The user token is never written out.
struct RefSelectParam {
  std::string attrId;     // CI type "__" attribute name
  std::string requestId;
  std::string userToken;  // the caller's "Authorization" header
  std::string filter;     // the attribute's reference filter text (mode 1)
  QueryRequestParam param;  // the caller's body; dialect.associatedData is the current form row
};
BOOST_DESCRIBE_STRUCT(RefSelectParam, (), (attrId, requestId, userToken, filter, param))
VETRIK_TAGS(RefSelectParam, {"userToken", "-", "-"})

}  // namespace vetrik::models
