// The language of reference filters: the filter text of a Halvic reference
// attribute and the expressions in it. Parsing only; the evaluation is in
// ref_filter.hpp.
//
// Expression language, in short:
//   E[{state eq 'on'},{kind in ('a','b')}].unit>U:[pool]
//   - 'text' is a literal; nothing inside it splits segments, conditions or words.
//   - ">" starts a follow segment (reached through the previous segment's
//     reference attribute), "~(attr)" a reverse segment (entities whose attr
//     names one of the current rows' guids).
//   - Table, then optional [{attr op value},...] conditions, then either
//     ".refAttr" or ":[resultAttr]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "models/ref_filter.hpp"

namespace vetrik::services {

enum class SegmentKind { First, Follow, Reverse };

struct ExprSegment {
  SegmentKind kind = SegmentKind::First;
  models::ExpressionSqlObj sql;
};

// Parses an expression into its segments; literals are already put back into
// the condition values. Every malformed expression gives an error.
Result<std::vector<ExprSegment>> parseExpression(std::string_view express);

// A condition value as written in an expression: for "in" the outer pair of
// characters is dropped, quotes removed and the rest cut at "," into a list of
// texts; for any other operator quotes are removed and it stays one text.
Result<boost::json::value> transConditionValue(std::string_view value, std::string_view op);

// Reads a reference filter text (a JSON array of objects of filters) and
// returns the filters of its first object, in the order they stand in the text.
Result<std::vector<models::CiDataRefFilterObj>> parseRefFilterText(std::string_view text);

// A JSON list of texts.
boost::json::value textList(const std::vector<std::string>& texts);

}  // namespace vetrik::services
