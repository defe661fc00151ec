// Validation of form data before it is saved: the values of rows of Halvic
// entities against the pattern of their form item and the rule that Halvic
// holds for the attribute (RE2, searched anywhere in the value).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/halvic.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// Validates the item-group tables in order; tables whose packageName begins
// with "halvic" and that have an entity and rows are checked, the others passed
// over. The first failing table ends it with "Entity:%s %s ". Used before the
// data cache of a request and a task form are saved; nothing is stored here.
Error ValidateRequestForm(const std::vector<models::RequestPreDataTableObj>& tables, const std::string& userToken);

// One table: asks Halvic for the entity's attributes, then checks every
// row's values under the table's title items; the first failure ends it.
Error validateFormDataRegular(const models::RequestPreDataTableObj& table, const std::string& userToken);

// The form item template rows of the ids, by item name.
Result<std::map<std::string, models::FormItemTemplateTable>> getFormItemTemplateNameMap(
    const std::vector<std::string>& ids);

// Whether the pattern matches some part of the value. A pattern that does not
// compile is logged and fails every value.
bool validateRegular(const std::string& value, const std::string& pattern);

// The attributes of a CI type from Halvic.
Result<std::vector<models::EntityAttributeObj>> getCMDBAttributes(const std::string& ciType,
                                                                  const std::string& userToken);

}  // namespace vetrik::services
