// The rules of the values of a task form.
#include "services/tasks/task_form.hpp"

#include <cstdint>
#include <limits>
#include <set>

namespace vetrik::services {

using store::Value;

Result<Value> jsonColumnValue(const boost::json::value& v, const std::string& attrName) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // Numbers up to 9223372036854775807 are bound as integers. The next one,
      // 9223372036854775808, no longer fits int64_t and is bound as its decimal text, which keeps
      // every digit.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
      return Value(std::to_string(u));
    }
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    default: break;
  }
  return Error(strf("Form item value of %s can not be a list or an object ", attrName));
}

// Walks the keys that a row holds, so a required item is tested only in rows that carry its key.
// Rows without entityData are skipped, and the first empty value ends the check.
Error validateFormRequire(const models::RequestPreDataTableObj& table) {
  std::set<std::string> required;
  for (const auto& item : table.title) {
    if (item.required == "yes") required.insert(item.name);
  }
  for (const auto& row : table.value) {
    if (!row.entityData) continue;
    for (const auto& [key, value] : *row.entityData) {
      if (!required.count(key)) continue;
      // Only null and "" count as empty; 0, false and an empty list pass as filled.
      bool empty = value.is_null() || (value.is_string() && value.get_string().empty());
      if (empty) {
        return Error(strf("Form:%s:%s data:%s can not empty ", row.packageName, row.entityName,
                          key));
      }
    }
  }
  return {};
}

}  // namespace vetrik::services
