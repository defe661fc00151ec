// The item-group tables of a form, built from its form item templates, and
// the display name of a new row. Used by request forms and task forms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/request.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// One table per item group of the items (given ordered by item group, then
// sort), with empty rows, in reference order.
std::vector<models::RequestPreDataTableObj> getItemTemplateTitle(
    const std::vector<models::FormItemTemplateTable>& items);

// The tables ordered so that an entity comes before the entities that refer
// to it; tables caught in a reference cycle come last.
void sortRequestEntity(std::vector<models::RequestPreDataTableObj>& tables);

// The display name of a row: the texts of the named values joined with "__".
std::string concatItemDisplayName(const std::optional<std::map<std::string, boost::json::value>>& entityData,
                                  const std::vector<std::string>& names);

}  // namespace vetrik::services
