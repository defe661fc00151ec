/*
 * Folds a flat list of form items into tables and orders these by their references to each other.
 * getItemTemplateTitle opens a table where the item group changes, fills it through addItem and
 * hands the result to sortRequestEntity, which relies on the entity and refEntity gathered there.
 * concatItemDisplayName stands apart and builds text from one row's values.
 */
#include "services/requests/request_form.hpp"

#include <algorithm>
#include <set>

#include "common/error.hpp"
#include "services/requests/value_text.hpp"

namespace vetrik::services {

using models::FormItemTemplateTable;
using models::RequestPreDataTableObj;

static RequestPreDataTableObj startTable(const FormItemTemplateTable& item) {
  RequestPreDataTableObj table;
  table.itemGroup = item.itemGroup;
  table.itemGroupName = item.itemGroupName;
  table.entity = item.entity;
  table.packageName = item.packageName;
  return table;
}

static void addItem(RequestPreDataTableObj& table, const FormItemTemplateTable& item) {
  // The first item that has an entity supplies it, with its package, when the item that opened the
  // table had none.
  if (table.entity.empty() && !item.entity.empty()) {
    table.entity = item.entity;
    table.packageName = item.packageName;
  }
  if (!item.refEntity.empty() &&
      std::find(table.refEntity.begin(), table.refEntity.end(), item.refEntity) == table.refEntity.end()) {
    table.refEntity.push_back(item.refEntity);
  }
  table.title.push_back(item);
}

std::vector<RequestPreDataTableObj> getItemTemplateTitle(const std::vector<FormItemTemplateTable>& items) {
  std::vector<RequestPreDataTableObj> tables;
  if (items.empty()) return tables;
  std::set<std::string> seen;
  std::optional<RequestPreDataTableObj> run;
  for (const auto& item : items) {
    // Of items with the same group and name the first is kept; later ones never reach addItem, so
    // they add no title and no reference.
    if (!seen.insert(strf("%s__%s", item.itemGroup, item.name)).second) continue;
    if (run && run->itemGroup == item.itemGroup) {
      addItem(*run, item);
      continue;
    }
    // Items without an item group form no table of their own, unless they come last.
    if (run && !run->itemGroup.empty()) tables.push_back(std::move(*run));
    run = startTable(item);
    addItem(*run, item);
  }
  if (run) {
    const auto& last = items.back();
    run->itemGroup = last.itemGroup;
    run->itemGroupName = last.itemGroupName;
    if (!last.entity.empty()) run->entity = last.entity;
    if (!last.packageName.empty()) run->packageName = last.packageName;
    tables.push_back(std::move(*run));
  }
  sortRequestEntity(tables);
  for (auto& table : tables) {
    for (auto& item : table.title) {
      if (!item.selectList) item.selectList.emplace();
    }
  }
  return tables;
}

// A table that no other refers to gets level 1, a referred entity one more than its highest
// referrer, and the sort runs from high to low. With A referring to B and B to C, the levels are
// 1, 2 and 3 and the order is C, B, A.
void sortRequestEntity(std::vector<RequestPreDataTableObj>& tables) {
  // entity -> the entities of the tables that refer to it
  std::map<std::string, std::set<std::string>> referrers;
  for (const auto& table : tables) {
    for (const auto& ref : table.refEntity) {
      // A reference to the table's own entity is left out, or the entity would wait for its own
      // level and never get one.
      if (ref != table.entity) referrers[ref].insert(table.entity);
    }
  }
  std::map<std::string, int64_t> entityLevel;
  for (auto& table : tables) {
    table.sortLevel = 0;
    if (table.entity.empty() || !referrers.count(table.entity)) {
      table.sortLevel = 1;
      entityLevel[table.entity] = 1;
    }
  }
  std::set<std::string> done;
  auto unleveled = [&] {
    return std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t.sortLevel == 0; });
  };
  for (int64_t pass = 2; unleveled(); ++pass) {
    std::vector<std::string> ready;
    for (const auto& [entity, refs] : referrers) {
      if (done.count(entity)) continue;
      bool all = std::all_of(refs.begin(), refs.end(), [&](const std::string& r) {
        auto level = entityLevel.find(r);
        return level != entityLevel.end() && level->second < pass;
      });
      if (all) ready.push_back(entity);
    }
    bool leveled = false;
    for (const auto& entity : ready) {
      done.insert(entity);
      entityLevel[entity] = pass;
      for (auto& table : tables) {
        if (table.entity == entity && table.sortLevel == 0) {
          table.sortLevel = pass;
          leveled = true;
        }
      }
    }
    // When a pass levels no table, the rest are in a cycle or wait on one; they keep level 0, and
    // without the break the loop would not end.
    if (!leveled) break;
  }
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) {
    if (a.sortLevel != b.sortLevel) return a.sortLevel > b.sortLevel;
    return a.entity < b.entity;
  });
}

std::string concatItemDisplayName(const std::optional<std::map<std::string, boost::json::value>>& entityData,
                                  const std::vector<std::string>& names) {
  std::string out;
  bool first = true;
  for (const auto& name : names) {
    if (name.empty() || !entityData) continue;
    auto it = entityData->find(name);
    if (it == entityData->end()) continue;
    // A missing value leaves no gap: names a, b, c with only a = x and c = y give x__y.
    if (!first) out += "__";
    first = false;
    out += valueText(it->second);
  }
  return out;
}

}  // namespace vetrik::services
