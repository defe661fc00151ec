#include "services/references/ref_filter.hpp"

#include <set>

#include "clients/halvic.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "services/references/ref_select.hpp"
#include "services/requests/request_cache.hpp"

namespace vetrik::services {

using models::CiDataRefFilterObj;
using models::EntityQueryObj;
using models::EntityQueryParam;

namespace {

std::string scalarText(const boost::json::value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->get_string());
  std::string out;
  json::writeValue(out, *v);
  return out;
}

const boost::json::value* field(const boost::json::object& row, std::string_view key) {
  return row.if_contains(key);
}

}  // namespace

void appendValueTexts(std::vector<std::string>& out, const boost::json::value* value) {
  if (!value || value->is_null()) return;
  if (value->is_array()) {
    for (const auto& e : value->get_array()) appendValueTexts(out, &e);
    return;
  }
  if (value->is_object()) {
    const auto& o = value->get_object();
    for (std::string_view key : {"guid", "id"}) {
      if (const auto* k = o.if_contains(key); k && k->is_string()) {
        out.emplace_back(k->get_string());
        return;
      }
    }
  }
  out.push_back(scalarText(value));
}

Result<std::vector<std::string>> evalExpression(const std::vector<ExprSegment>& segments, const FormRow& row,
                                                const EntityQueryFunc& query) {
  EntityRows rows(1);
  for (const auto& [k, v] : row) rows.front()[k] = v;
  std::vector<std::string> results;

  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i].sql;
    if (serverLogger->enabled(logger::Level::Info)) {
      serverLogger->info("expressionSqlList", {logger::Int("index", static_cast<int64_t>(i)), JsonObj("v", seg)});
      serverLogger->info("tmpRows", {logger::Int("len", static_cast<int64_t>(rows.size())), JsonObj("data", rows)});
    }
    std::vector<EntityQueryObj> step = seg.filters;
    std::vector<std::string> values;

    if (segments[i].kind == SegmentKind::Reverse) {
      for (const auto& r : rows) appendValueTexts(values, field(r, "guid"));
      step = {EntityQueryObj{seg.rightJoinColumn, "in", textList(values)}};
      auto got = query(seg.table, EntityQueryParam{{}, step});
      if (!got) return got.error();
      rows = std::move(*got);
    }
    if (i + 1 < segments.size() && segments[i + 1].kind == SegmentKind::Follow &&
        !segments[i + 1].sql.leftJoinColumn.empty()) {
      for (const auto& r : rows) appendValueTexts(values, field(r, seg.refColumn));
      EntityQueryParam p;
      p.criteria = EntityQueryObj{"guid", "in", textList(values)};
      if (!step.empty()) p.additionalFilters = step;
      auto got = query(segments[i + 1].sql.table, p);
      if (!got) return got.error();
      rows = std::move(*got);
    }
    if (!seg.resultColumn.empty()) {
      for (const auto& r : rows) appendValueTexts(results, field(r, seg.resultColumn));
    }
  }
  return results;
}

Result<std::vector<std::string>> getExpressResultList(std::string_view express, const FormRow& row,
                                                      const EntityQueryFunc& query) {
  auto segments = parseExpression(express);
  if (!segments) return segments.error();
  return evalExpression(*segments, row, query);
}

Result<EntityQueryObj> getRefFilterParam(const CiDataRefFilterObj& filter, FormRow& row,
                                         const EntityQueryFunc& query) {
  const std::string& left = filter.left;
  size_t open = left.rfind('[');
  size_t close = left.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return Error::make("Filter left:%s illegal,want name[attribute] ", left);
  std::string name = left.substr(0, open);
  std::string attr = left.substr(open + 1, close - open - 1);
  row.erase(name);

  std::vector<std::string> result;
  const auto& right = filter.right;
  if (right.type == "expression") {
    if (!right.value.is_string())
      return Error::make("Filter %s illegal,expression value is not a text ", left);
    auto got = getExpressResultList(std::string_view(right.value.get_string()), row, query);
    if (!got) return got.error();
    result = std::move(*got);
    if (result.empty()) {
      auto it = row.find(attr);
      if (it != row.end() && !it->second.empty()) result.push_back(it->second);
    }
  } else if (right.type == "array") {
    if (!right.value.is_array())
      return Error::make("Filter %s illegal,array value is not a list of texts ", left);
    for (const auto& e : right.value.get_array()) {
      if (!e.is_string()) return Error::make("Filter %s illegal,array value is not a list of texts ", left);
      result.emplace_back(e.get_string());
    }
  }
  return EntityQueryObj{attr, filter.oper, textList(result)};
}

Result<std::vector<EntityQueryObj>> getRefFilterConditions(const std::vector<CiDataRefFilterObj>& filters,
                                                           FormRow& row, const EntityQueryFunc& query) {
  std::vector<EntityQueryObj> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    auto cond = getRefFilterParam(f, row, query);
    if (!cond) return cond.error();
    out.push_back(std::move(*cond));
  }
  return out;
}

std::vector<models::EntityDataObj> rowsToOptions(const EntityRows& rows) {
  std::vector<models::EntityDataObj> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    models::EntityDataObj o;
    o.guid = scalarText(field(r, "id"));
    o.key_name = scalarText(field(r, "displayName"));
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<models::EntityDataObj>> evalRefFilters(const std::vector<CiDataRefFilterObj>& filters,
                                                          const std::string& attrName, const std::string& refCiType,
                                                          FormRow row, const EntityQueryFunc& query) {
  row.erase(attrName);
  auto conds = getRefFilterConditions(filters, row, query);
  if (!conds) return conds.error();
  std::optional<std::vector<EntityQueryObj>> additional;
  if (!conds->empty()) additional.emplace(std::move(*conds));
  auto rows = query(refCiType, EntityQueryParam{{}, std::move(additional)});
  if (!rows) return rows.error();
  return rowsToOptions(*rows);
}

Result<std::vector<std::string>> checkQueryParamContainNewData(
    const EntityQueryObj& criteria, const std::optional<std::vector<EntityQueryObj>>& filters) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](const EntityQueryObj& c) -> Error {
    if ((c.attrName != "id" && c.attrName != "guid") || c.op != "in") return {};
    if (!c.condition.is_array()) return Error::make("Condition %s in has no list of ids ", c.attrName);
    for (const auto& e : c.condition.get_array()) {
      if (!e.is_string()) return Error::make("Condition %s in has no list of ids ", c.attrName);
      std::string id(e.get_string());
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
    return {};
  };
  if (Error e = take(criteria)) return e;
  if (filters) {
    for (const auto& f : *filters) {
      if (Error e = take(f)) return e;
    }
  }
  return out;
}

namespace {

void appendNewRows(EntityRows& rows, const std::vector<std::string>& ids, const NewEntityData& newData) {
  for (const auto& id : ids) {
    auto it = newData.find(id);
    if (it != newData.end()) rows.push_back(it->second);
  }
}

}  // namespace

Result<EntityRows> addNewDataRows(EntityRows rows, const EntityQueryParam& param, const NewEntityData& newData) {
  auto ids = checkQueryParamContainNewData(param.criteria, param.additionalFilters);
  if (!ids) return ids.error();
  appendNewRows(rows, *ids, newData);
  return rows;
}

Result<EntityRows> getCiData(const EntityQueryObj& criteria, const std::optional<std::vector<EntityQueryObj>>& filters,
                             const std::string& ciType, const std::string& userToken, const NewEntityData& newData) {
  EntityQueryParam param{criteria, filters};
  std::string body;
  try {
    body = json::encode(param);
  } catch (const std::exception& e) {
    return Error::make("Json marshal param data fail,%s ", e.what());
  }
  // Checked before the call, so a query that names new entities wrongly is never sent.
  auto ids = checkQueryParamContainNewData(param.criteria, param.additionalFilters);
  if (!ids) return ids.error();
  serverLogger->info("getCiData", {logger::String("ciType", ciType), logger::String("param", body)});

  auto reply = clients::QueryEntities(userToken, ciType, param);
  if (!reply) return reply.error();
  serverLogger->info("getCiDataRemote", {logger::String("ciType", ciType), logger::String("response", reply->body)});
  EntityRows rows;
  if (!reply->parseError && reply->answer.data) rows = std::move(*reply->answer.data);
  appendNewRows(rows, *ids, newData);
  if (serverLogger->enabled(logger::Level::Info)) {
    serverLogger->info("getCiDataResult", {JsonObj("newGuid", *ids), JsonObj("result", rows)});
  }
  return rows;
}

Result<NewEntityData> getRequestNewData(const std::string& requestId) {
  auto cache = GetRequestDataCache(requestId);
  if (!cache) return cache.error();
  NewEntityData out;
  for (const auto& table : cache->data) {
    for (const auto& row : table.value) {
      if (row.id.rfind("tmp", 0) != 0) continue;
      boost::json::object data;
      if (row.entityData) {
        for (const auto& [k, v] : *row.entityData) data[k] = v;
      }
      out[row.id] = std::move(data);
      serverLogger->info("getRequestNewData", {logger::String("id", row.id)});
    }
  }
  return out;
}

Result<RefOptions> analyzeFilterData(const models::RefSelectParam& param) {
  if (serverLogger->enabled(logger::Level::Debug)) serverLogger->debug("analyzeFilterData", {JsonObj("input", param)});
  auto filters = parseRefFilterText(param.filter);
  if (!filters) return filters.error();
  auto newData = getRequestNewData(param.requestId);
  if (!newData) return Error::make("Try to get request new data fail,%s ", newData.error());
  auto refCiType = getRefSelectEntity(param.requestId, param.attrId);
  if (!refCiType) return refCiType.error();

  std::string attrName = splitAttrId(param.attrId).value_or(AttrIdParts{}).attrName;
  EntityQueryFunc query = [&](const std::string& ciType, const EntityQueryParam& p) {
    return getCiData(p.criteria, p.additionalFilters, ciType, param.userToken, *newData);
  };
  auto options = evalRefFilters(*filters, attrName, *refCiType, formRowOf(param.param), query);
  if (!options) return options.error();
  if (options->empty()) return RefOptions{};
  return RefOptions(std::move(*options));
}

}  // namespace vetrik::services
