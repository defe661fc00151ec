// The data cache with its form rows, the bind cache, and the root form of a request.
#include "services/requests/request_cache.hpp"

#include "common/log/log.hpp"
#include "common/time_stamp.hpp"
#include "services/requests/request.hpp"
#include "services/requests/request_form.hpp"
#include "services/requests/request_start.hpp"
#include "services/requests/validate.hpp"
#include "services/requests/value_text.hpp"
#include "services/templates/request_template.hpp"
#include "shared/guid/guid.hpp"
#include "store/requests/form_rows.hpp"
#include "store/requests/request_rows.hpp"
#include "store/templates/form_template_rows.hpp"

namespace vetrik::services {

using models::FormItemTemplateTable;
using models::RequestPreDataDto;
using models::RequestTable;
using store::Value;

// An absent value means that no request has this id, which is reported as an error, separate from
// a failed read.
Result<std::string> getRequestTemplateByRequest(const std::string& requestId) {
  auto templateId = store::requestTemplateIdOf(requestId);
  if (!templateId) return templateId.error();
  if (!*templateId) return Error(strf("Can not find request with id:%s ", requestId));
  return std::move(**templateId);
}

// Returns the saved rows when they belong to the same root entity, else builds the tables anew
// from the template's form items and fills them from the process preview. Nothing is stored here.
Result<std::vector<models::RequestPreDataTableObj>> GetRequestPreData(const std::string& requestId,
                                                                      const std::string& rootEntityId,
                                                                      const std::string& userToken) {
  auto cacheText = store::requestCacheOf(requestId);
  if (!cacheText) return cacheText.error();
  if (!*cacheText) return Error(strf("Can not find requestId:%s ", requestId));
  if (!(*cacheText)->empty()) {
    RequestPreDataDto saved;
    if (Error err = json::decode(**cacheText, saved)) {
      return Error(strf("Try to json unmarshal cache data fail,%s ", err));
    }
    // Saved rows for another root are ignored and the tables are built afresh. Two empty root ids
    // count as equal, so a form saved without a root is returned as well.
    if (saved.rootEntityId == rootEntityId) return saved.data;
  }
  auto templateId = getRequestTemplateByRequest(requestId);
  if (!templateId) return templateId.error();
  auto templateItems = store::formItemsOfRequestTemplate(*templateId);
  if (!templateItems) return templateItems.error();
  const std::vector<FormItemTemplateTable>& items = *templateItems;
  if (items.empty()) return Error(strf("RequestTemplate:%s have no task form items ", *templateId));
  auto tables = getItemTemplateTitle(items);
  // Without a root there is nothing to preview: the tables go back with titles and no rows, and
  // the platform core is not called.
  if (rootEntityId.empty()) return tables;

  auto preview = ProcessDataPreview(*templateId, rootEntityId, userToken);
  if (!preview) return preview.error();
  const auto& nodes = preview->data.entityTreeNodes;
  if (!nodes) return tables;
  for (auto& table : tables) {
    for (const auto& node : *nodes) {
      // Nodes are assigned to tables by entity name alone, so two tables of the same entity both
      // receive the node.
      if (node.entityName != table.entity) continue;
      models::EntityTreeObj row;
      row.id = node.id;
      row.packageName = node.packageName;
      row.entityName = node.entityName;
      row.dataId = node.dataId;
      row.displayName = node.displayName;
      row.fullDataId = node.fullDataId;
      row.previousIds = node.previousIds;
      row.succeedingIds = node.succeedingIds;
      row.entityData.emplace();
      for (const auto& item : table.title) {
        // Each title item gets a key in the row. Where the node has no value for it the default
        // null is stored, so all rows of a table have the same columns.
        boost::json::value v;
        if (node.entityData) {
          auto found = node.entityData->find(item.name);
          if (found != node.entityData->end()) v = found->second;
        }
        (*row.entityData)[item.name] = v;
      }
      table.value.push_back(std::move(row));
    }
  }
  return tables;
}

// A value of a form row as a column value: texts, numbers and flags as they
// are, null as NULL; a list or an object is no column value.
static Result<Value> columnValue(const boost::json::value& v, const std::string& name) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    // An unsigned number can lie above the int64 range, as 9223372036854775808 does, so it is kept
    // as text instead of being narrowed.
    case boost::json::kind::uint64: return Value(std::to_string(v.get_uint64()));
    case boost::json::kind::double_: return Value(v.get_double());
    default:
      return Error(strf("Try to save form item %s fail,value type %s is not supported ", name,
                        v.is_array() ? "list" : "object"));
  }
}

// The form rows of the request's form that the data cache is stored as.
static Result<std::vector<store::FormItemWrite>> dataCacheFormItems(const std::string& requestId,
                                                                    const RequestPreDataDto& param) {
  std::string formId;
  if (auto request = GetRequest(requestId)) formId = request->form;
  std::vector<store::FormItemWrite> items;
  for (const auto& table : param.data) {
    for (const auto& row : table.value) {
      // One id is made for each title item and taken by its index, so an item that is skipped
      // below just leaves its id unused.
      auto ids = guid::CreateGuidList(static_cast<int>(table.title.size()));
      for (size_t i = 0; i < table.title.size(); ++i) {
        const auto& item = table.title[i];
        const boost::json::value* found = nullptr;
        if (row.entityData) {
          auto it = row.entityData->find(item.name);
          if (it != row.entityData->end()) found = &it->second;
        }
        Value value;
        if (item.multiple == "Y") {
          // Items without a value differ here: a multiple item writes no form row, while a single
          // item writes one with the default value, which is NULL.
          if (!found) continue;
          // A multiple item that holds a single value stores its text.
          value = found->is_array() ? joinListText(found->get_array()) : valueText(*found);
        } else if (found) {
          auto v = columnValue(*found, item.name);
          // One unsupported value ends the whole conversion. SaveRequestCacheNew then returns
          // before it stores anything.
          if (!v) return v.error();
          value = std::move(*v);
        }
        items.push_back({ids[i], formId, item.id, item.name, std::move(value), item.itemGroup, row.id});
      }
    }
  }
  return items;
}

// Adds up title items times rows over the tables: 3 items with 4 rows count as 12. This is an
// upper bound, since dataCacheFormItems leaves out multiple items without a value. The error names
// the table at which the running total passes the limit.
Error validateFormItemRows(const RequestPreDataDto& param) {
  size_t rows = 0;
  for (const auto& table : param.data) {
    // Each factor is bounded by the reader's list length, so the product cannot overflow.
    rows += table.title.size() * table.value.size();
    if (rows > kMaxFormItemRows) {
      return Error::make("Form data of %s goes past the %zu item values one save can store ", table.itemGroup,
                         kMaxFormItemRows);
    }
  }
  return {};
}

// Works on param in place, so the caller sees the ids and display names given to new rows. The
// order matters: rows are validated first, then completed, and only then encoded, so that the
// cache text and the form rows carry the same row ids.
Error SaveRequestCacheNew(const std::string& requestId, const std::string& user, const std::string& userToken,
                          RequestPreDataDto& param) {
  // A failed validation is returned unchanged and nothing is stored.
  if (Error err = ValidateRequestForm(param.data, userToken)) return err;

  std::map<std::string, std::vector<std::string>> displayNames;
  // A failed read of the display name items does not stop the save; new rows then get their
  // display name from an empty list of names.
  if (auto groups = store::displayNameItemsOfRequest(requestId)) {
    for (const auto& group : *groups) displayNames[group.itemGroup] = splitText(group.name, ',');
  }

  for (auto& table : param.data) {
    for (auto& row : table.value) {
      // A row with an id has been named before, by an earlier save or by the preview. It keeps its
      // id and operation, so saving again neither renames it nor turns an existing entity into a
      // new one.
      if (!row.id.empty()) continue;
      row.packageName = table.packageName;
      row.entityName = table.entity;
      row.entityDataOp = "create";
      // The id has the form "tmp__" followed by a guid. findEntityRefByItemRef recognises
      // references to new entities by the "tmp" at the start, so the two have to change together.
      row.id = strf("tmp%s%s", "__", guid::CreateGuid());
      auto names = displayNames.find(table.itemGroup);
      row.displayName =
          concatItemDisplayName(row.entityData, names == displayNames.end() ? std::vector<std::string>{} : names->second);
    }
  }

  std::string text;
  try {
    // An exception from the encoding is turned into an Error here, before the store is reached.
    text = json::encode(param);
  } catch (const std::exception& e) {
    return Error(strf("Try to json marshal param fail,%s ", e.what()));
  }
  auto items = dataCacheFormItems(requestId, param);
  if (!items) return items.error();
  // Text and form rows go to the store in one call, after all steps that can reject the data.
  return store::saveRequestDataCache(requestId, text, user, nowTimeStamp(), *items);
}

Error SaveRequestBindCache(const std::string& requestId, const std::string& user,
                           const models::RequestCacheData& param) {
  return store::saveRequestBindCache(requestId, json::encode(param), user, nowTimeStamp());
}

Result<RequestPreDataDto> GetRequestDataCache(const std::string& requestId) {
  auto text = store::requestCacheOf(requestId);
  if (!text) return text.error();
  if (!*text) return Error(strf("Can not find any request with id:%s ", requestId));
  RequestPreDataDto cache;
  // A request that has saved no data yet gives an empty cache and no error; only a missing request
  // or unreadable text is one.
  if ((*text)->empty()) return cache;
  if (Error err = json::decode(**text, cache)) return err;
  return cache;
}

Result<models::RequestCacheData> GetRequestBindCache(const std::string& requestId) {
  auto text = store::requestBindCacheOf(requestId);
  if (!text) return text.error();
  if (!*text) return Error(strf("Can not find any request with id:%s ", requestId));
  models::RequestCacheData cache;
  if ((*text)->empty()) {
    // For a request without a saved bind cache the list of binds is made present but empty, so a
    // caller can tell it from an absent one.
    cache.taskNodeBindInfos.emplace();
  } else if (Error err = json::decode(**text, cache)) {
    return err;
  }
  return cache;
}

Result<models::RequestTemplateFormStruct> GetRequestRootForm(const std::string& requestId) {
  auto templateId = getRequestTemplateByRequest(requestId);
  if (!templateId) return templateId.error();
  models::RequestTemplateTable tpl;
  // Only a request that cannot be resolved to a template id is an error. If the template cannot be
  // read, the form comes back with default fields, and if its items cannot be read, formItems
  // keeps its default.
  if (auto found = getSimpleRequestTemplate(*templateId)) tpl = *found;
  models::RequestTemplateFormStruct out;
  out.id = tpl.id;
  out.name = tpl.name;
  out.packageName = tpl.packageName;
  out.entityName = tpl.entityName;
  out.procDefKey = tpl.procDefKey;
  out.procDefId = tpl.procDefId;
  out.procDefName = tpl.procDefName;
  if (auto items = store::formItemTemplates(tpl.formTemplate)) out.formItems = std::move(*items);
  return out;
}

}  // namespace vetrik::services
