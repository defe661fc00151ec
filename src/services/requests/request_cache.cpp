// The data cache with its form rows, the bind cache, and the root form of a request.
#include "common/log/log.hpp"
#include "services/requests/request.hpp"
#include "services/requests/request_form.hpp"
#include "services/templates/request_template.hpp"
#include "services/requests/validate.hpp"
#include "shared/guid/guid.hpp"

namespace vetrik::services {

using namespace store;

using models::FormItemTemplateTable;
using models::RequestPreDataDto;
using models::RequestTable;

Result<std::string> getRequestTemplateByRequest(const std::string& requestId) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows, "select request_template from request where id=?", {requestId})) return err;
  if (rows.empty()) return Error(strf("Can not find request with id:%s ", requestId));
  return rows.front().requestTemplate;
}

Result<std::vector<models::RequestPreDataTableObj>> GetRequestPreData(const std::string& requestId,
                                                                      const std::string& rootEntityId,
                                                                      const std::string& userToken) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows, "select cache from request where id=?", {requestId})) return err;
  if (rows.empty()) return Error(strf("Can not find requestId:%s ", requestId));
  if (!rows.front().cache.empty()) {
    RequestPreDataDto saved;
    if (Error err = json::decode(rows.front().cache, saved)) {
      return Error(strf("Try to json unmarshal cache data fail,%s ", err));
    }
    if (saved.rootEntityId == rootEntityId) return saved.data;
  }
  auto templateId = getRequestTemplateByRequest(requestId);
  if (!templateId) return templateId.error();
  std::vector<FormItemTemplateTable> items;
  if (Error err = Query(items,
                        "select * from form_item_template where form_template in (select form_template from "
                        "request_template where id=?) order by item_group,sort",
                        {*templateId})) {
    return err;
  }
  if (items.empty()) return Error(strf("RequestTemplate:%s have no task form items ", *templateId));
  auto tables = getItemTemplateTitle(items);
  if (rootEntityId.empty()) return tables;

  auto preview = ProcessDataPreview(*templateId, rootEntityId, userToken);
  if (!preview) return preview.error();
  const auto& nodes = preview->data.entityTreeNodes;
  if (!nodes) return tables;
  for (auto& table : tables) {
    for (const auto& node : *nodes) {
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
    case boost::json::kind::uint64: return Value(std::to_string(v.get_uint64()));
    case boost::json::kind::double_: return Value(v.get_double());
    default:
      return Error(strf("Try to save form item %s fail,value type %s is not supported ", name,
                        v.is_array() ? "list" : "object"));
  }
}

Result<std::vector<Statement>> UpdateRequestFormItem(const std::string& requestId, const RequestPreDataDto& param) {
  std::string formId;
  if (auto request = GetRequest(requestId)) formId = request->form;
  std::vector<Statement> actions;
  actions.push_back({"delete from form_item where form in (select form from request where id=?)", {requestId}});
  for (const auto& table : param.data) {
    for (const auto& row : table.value) {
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
          if (!found) continue;
          // A multiple item that holds a single value stores its text.
          value = found->is_array() ? joinListText(found->get_array()) : valueText(*found);
        } else if (found) {
          auto v = columnValue(*found, item.name);
          if (!v) return v.error();
          value = std::move(*v);
        }
        actions.push_back({"insert into form_item(id,form,form_item_template,name,value,item_group,row_data_id) value "
                           "(?,?,?,?,?,?,?)",
                           {ids[i], formId, item.id, item.name, value, item.itemGroup, row.id}});
      }
    }
  }
  return actions;
}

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

Error SaveRequestCacheNew(const std::string& requestId, const std::string& user, const std::string& userToken,
                          RequestPreDataDto& param) {
  // A failed validation is returned unchanged and nothing is stored.
  if (Error err = ValidateRequestForm(param.data, userToken)) return err;

  std::map<std::string, std::vector<std::string>> displayNames;
  auto rows = QueryMaps(
      "select item_group,group_concat(name,',') as name from form_item_template where in_display_name='yes' and "
      "form_template in (select form_template from request_template where id in (select request_template from "
      "request where id=?)) group by item_group",
      {requestId});
  if (rows) {
    for (auto& row : *rows) displayNames[row["item_group"]] = splitText(row["name"], ',');
  }

  for (auto& table : param.data) {
    for (auto& row : table.value) {
      if (!row.id.empty()) continue;
      row.packageName = table.packageName;
      row.entityName = table.entity;
      row.entityDataOp = "create";
      row.id = strf("tmp%s%s", "__", guid::CreateGuid());
      auto names = displayNames.find(table.itemGroup);
      row.displayName =
          concatItemDisplayName(row.entityData, names == displayNames.end() ? std::vector<std::string>{} : names->second);
    }
  }

  std::string text;
  try {
    text = json::encode(param);
  } catch (const std::exception& e) {
    return Error(strf("Try to json marshal param fail,%s ", e.what()));
  }
  auto actions = UpdateRequestFormItem(requestId, param);
  if (!actions) return actions.error();
  // The request row first: saves of one request take their turns on its lock,
  // where each one's read of the row would otherwise block the others' update
  // of it at the end.
  actions->insert(actions->begin(), {"update request set cache=?,updated_by=?,updated_time=? where id=?",
                                     {text, user, nowTimeStamp(), requestId}});
  return transaction(*actions);
}

Error SaveRequestBindCache(const std::string& requestId, const std::string& user,
                           const models::RequestCacheData& param) {
  auto res = Exec("update request set status='Draft',bind_cache=?,updated_by=?,updated_time=? where id=?",
                  {json::encode(param), user, nowTimeStamp(), requestId});
  return res ? Error() : res.error();
}

Result<RequestPreDataDto> GetRequestDataCache(const std::string& requestId) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows, "select cache from request where id=?", {requestId})) return err;
  if (rows.empty()) return Error(strf("Can not find any request with id:%s ", requestId));
  RequestPreDataDto cache;
  if (rows.front().cache.empty()) return cache;
  if (Error err = json::decode(rows.front().cache, cache)) return err;
  return cache;
}

Result<models::RequestCacheData> GetRequestBindCache(const std::string& requestId) {
  std::vector<RequestTable> rows;
  if (Error err = Query(rows, "select bind_cache from request where id=?", {requestId})) return err;
  if (rows.empty()) return Error(strf("Can not find any request with id:%s ", requestId));
  models::RequestCacheData cache;
  if (rows.front().bindCache.empty()) {
    cache.taskNodeBindInfos.emplace();
  } else if (Error err = json::decode(rows.front().bindCache, cache)) {
    return err;
  }
  return cache;
}

Result<models::RequestTemplateFormStruct> GetRequestRootForm(const std::string& requestId) {
  auto templateId = getRequestTemplateByRequest(requestId);
  if (!templateId) return templateId.error();
  models::RequestTemplateTable tpl;
  if (auto found = getSimpleRequestTemplate(*templateId)) tpl = *found;
  models::RequestTemplateFormStruct out;
  out.id = tpl.id;
  out.name = tpl.name;
  out.packageName = tpl.packageName;
  out.entityName = tpl.entityName;
  out.procDefKey = tpl.procDefKey;
  out.procDefId = tpl.procDefId;
  out.procDefName = tpl.procDefName;
  if (Error err = Query(out.formItems, "select * from form_item_template where form_template=?", {tpl.formTemplate})) {
    out.formItems.clear();
  }
  return out;
}

}  // namespace vetrik::services
