/*
 * Checks the row values of a form's tables against regular expressions from two sources: the form
 * items and the attributes of the table's entity. ValidateRequestForm picks the tables,
 * validateFormDataRegular loads both sets of rules once per table and tests each row with
 * validateRegular. The first failure ends the whole check, and so does a failed lookup.
 */
#include "services/requests/validate.hpp"

#include <re2/re2.h>

#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "services/requests/value_text.hpp"
#include "store/requests/form_rows.hpp"

namespace vetrik::services {

namespace {

// A table without rows, entity or package passes unchecked, as does one whose package name lacks
// this prefix.
bool validated(const models::RequestPreDataTableObj& table) {
  return !table.packageName.empty() && !table.entity.empty() && !table.value.empty() &&
         table.packageName.rfind("halvic", 0) == 0;
}

}  // namespace

Error ValidateRequestForm(const std::vector<models::RequestPreDataTableObj>& tables, const std::string& userToken) {
  for (const auto& table : tables) {
    if (!validated(table)) continue;
    if (Error e = validateFormDataRegular(table, userToken)) {
      return Error::make("Entity:%s %s ", table.entity, e);
    }
  }
  return {};
}

Error validateFormDataRegular(const models::RequestPreDataTableObj& table, const std::string& userToken) {
  auto attrs = getCMDBAttributes(table.entity, userToken);
  if (!attrs) return Error::make("Try to get CMDB attributes fail,%s ", attrs.error());
  std::map<std::string, std::string> rules;
  for (const auto& a : *attrs) {
    if (!a.regularExpressionRule.empty()) rules[a.propertyName] = a.regularExpressionRule;
  }

  std::vector<std::string> ids;
  ids.reserve(table.title.size());
  for (const auto& item : table.title) ids.push_back(item.id);
  auto items = getFormItemTemplateNameMap(ids);
  if (!items) return items.error();

  for (const auto& row : table.value) {
    if (!row.entityData) continue;
    for (const auto& [key, value] : *row.entityData) {
      auto item = items->find(key);
      // A key that matches no form item of the title is passed over, even if an attribute rule
      // exists for it.
      if (item == items->end()) continue;
      std::string text = valueText(value);
      const std::string& regular = item->second.regular;
      if (!regular.empty() && !validateRegular(text, regular)) {
        return Error::make("key:%s value:%s item form regular validate fail regular:%s", key, text,
                           regular);
      }
      auto rule = rules.find(key);
      if (rule != rules.end() && !validateRegular(text, rule->second)) {
        return Error::make("key:%s value:%s cmdb attribute regular validate fail regular:%s", key,
                           text, rule->second);
      }
    }
  }
  return {};
}

Result<std::map<std::string, models::FormItemTemplateTable>> getFormItemTemplateNameMap(
    const std::vector<std::string>& ids) {
  std::map<std::string, models::FormItemTemplateTable> out;
  if (ids.empty()) return out;
  auto rows = store::formItemsByIds(ids);
  // Validation must not pass because the items could not be read.
  if (!rows) return Error::make("Try to get form item templates fail,%s ", rows.error());
  // The key is copied into the map before the assignment moves the row, so r.name is still intact
  // when read. Of rows with the same name the last one stays.
  for (auto& r : *rows) out[r.name] = std::move(r);
  return out;
}

bool validateRegular(const std::string& value, const std::string& pattern) {
  // The pattern may match anywhere in the value: [0-9]+ accepts ab12, while ^[0-9]+$ refuses it. A
  // pattern that RE2 cannot compile, such as one with a lookahead or backreference, refuses every
  // value.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) {
    serverLogger->error("validate regular regexp compile fail",
                        {logger::String("regular", pattern), logger::String("error", re.error())});
    return false;
  }
  return RE2::PartialMatch(value, re);
}

Result<std::vector<models::EntityAttributeObj>> getCMDBAttributes(const std::string& ciType,
                                                                  const std::string& userToken) {
  auto reply = clients::GetEntityAttributes(userToken, ciType);
  if (!reply) return reply.error();
  if (reply->parseError) return reply->parseError;
  // An answer without data counts as no attributes, so only the form items' own rules apply.
  if (!reply->answer.data) return std::vector<models::EntityAttributeObj>{};
  return std::move(*reply->answer.data);
}

}  // namespace vetrik::services
