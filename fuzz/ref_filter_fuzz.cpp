// Fuzz target for the reference filter parser: any input, read as an
// expression, as a condition value and as a filter text, must give a result or
// an error, never a crash, a hang or a read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/references/ref_expr.hpp"

using namespace vetrik;
using namespace vetrik::services;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkSegments(const std::vector<ExprSegment>& segs) {
  check(!segs.empty());
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& s = segs[i];
    check((s.kind == SegmentKind::First) == (i == 0));
    check(!s.sql.table.empty());
    check(s.sql.indexTableName == "t" + std::to_string(i));
    check((s.kind == SegmentKind::Reverse) || s.sql.rightJoinColumn.empty());
    for (const auto& f : s.sql.filters) {
      check(f.condition.is_null() || f.condition.is_string() || f.condition.is_array());
      check(f.op != "in" || f.condition.is_null() || f.condition.is_array());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto segs = parseExpression(text);
  if (segs) checkSegments(*segs);
  else check(!segs.error().text().empty());

  for (std::string_view op : {"in", "eq"}) {
    auto v = transConditionValue(text, op);
    if (v) check(op == "in" ? v->is_array() : v->is_string());
    else check(op == "in" && size < 2);
  }

  auto filters = parseRefFilterText(text);
  if (filters) {
    for (const auto& f : *filters) {
      if (f.right.type == "expression" && f.right.value.is_string()) {
        auto inner = parseExpression(std::string_view(f.right.value.get_string()));
        if (inner) checkSegments(*inner);
      }
    }
  } else {
    check(!filters.error().text().empty());
  }
  return 0;
}
