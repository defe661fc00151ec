// Fuzz target for the reference filter parser and its evaluation: any input,
// read as an expression and as a filter text, must give a result or an error,
// never a crash, a hang or a read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/db/ref_filter.hpp"

using namespace vetrik;
using namespace vetrik::db;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Answers every entity query with a few rows of every kind of value, plus the
// new entities the query names.
Result<EntityRows> fakeQuery(const std::string& ciType, const models::EntityQueryParam& p) {
  static const EntityRows canned = [] {
    EntityRows rows;
    for (const char* text : {R"({"guid":"g1","id":"i1","displayName":"d","unit":"tmp_1","pool":["p1",2]})",
                             R"({"guid":"g2","unit":{"guid":"u2"},"pool":null,"x":1.5})", R"({})"}) {
      rows.push_back(boost::json::parse(text).as_object());
    }
    return rows;
  }();
  static const NewEntityData newData = {{"tmp_1", boost::json::object{{"guid", "tmp_1"}, {"pool", "np"}}}};
  if (ciType == "FAIL") return Error("query failed");
  return addNewDataRows(canned, p, newData);
}

void checkSegments(const std::vector<ExprSegment>& segs) {
  check(!segs.empty());
  for (size_t i = 0; i < segs.size(); ++i) {
    check((segs[i].kind == SegmentKind::First) == (i == 0));
    check(!segs[i].sql.table.empty());
    check(segs[i].sql.indexTableName == "t" + std::to_string(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const FormRow row{{"unit", "tmp_1"}, {"pool", "own"}, {"E", "e"}, {"guid", "g0"}};

  auto segs = parseExpression(text);
  if (segs) {
    checkSegments(*segs);
    auto values = evalExpression(*segs, row, fakeQuery);
    (void)values;
  } else {
    check(!segs.error().text().empty());
  }

  auto filters = parseRefFilterText(text);
  if (filters) {
    auto opts = evalRefFilters(*filters, "host", "H", row, fakeQuery);
    (void)opts;
  } else {
    check(!filters.error().text().empty());
  }
  return 0;
}
