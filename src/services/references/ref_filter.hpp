// Evaluation of reference filters: walks from the current form row through
// the entities an expression names to the conditions of the final entity
// query. The evaluation makes its entity queries through an EntityQueryFunc;
// getCiData is the one that asks Halvic, with the request's new entities
// taking part as if Halvic knew them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "models/ref_filter.hpp"
#include "models/tables.hpp"
#include "services/references/ref_expr.hpp"

namespace vetrik::services {

// The current form row: attribute name to value.
using FormRow = std::map<std::string, std::string>;
// Options of a selection; nullopt is answered as null (nothing found).
using RefOptions = std::optional<std::vector<models::EntityDataObj>>;
// Rows of an entity query answer: attribute name to value.
using EntityRows = std::vector<boost::json::object>;
// The request's new entities (ids beginning with "tmp"): id to entity data.
using NewEntityData = std::map<std::string, boost::json::object>;

// Makes one entity query on a CI type and returns its rows (the request's new
// entities included, see addNewDataRows), or the query's error.
using EntityQueryFunc =
    std::function<Result<EntityRows>(const std::string& ciType, const models::EntityQueryParam& param)>;

// Walks the segments from the form row and returns the values of their result
// attributes, in order, duplicates kept.
Result<std::vector<std::string>> evalExpression(const std::vector<ExprSegment>& segments, const FormRow& row,
                                                const EntityQueryFunc& query);

// parseExpression followed by evalExpression.
Result<std::vector<std::string>> getExpressResultList(std::string_view express, const FormRow& row,
                                                      const EntityQueryFunc& query);

// Turns one filter into one condition {attribute, operator, list of texts}.
// Removes the name of the filter's left side from the row (for this filter and
// the ones after it).
Result<models::EntityQueryObj> getRefFilterParam(const models::CiDataRefFilterObj& filter, FormRow& row,
                                                 const EntityQueryFunc& query);

// The conditions of all filters, in order; the first failure ends it.
Result<std::vector<models::EntityQueryObj>> getRefFilterConditions(
    const std::vector<models::CiDataRefFilterObj>& filters, FormRow& row, const EntityQueryFunc& query);

// Removes the attribute being chosen from the form row, makes the conditions of
// the filters and queries the referenced CI type with them; each answer row
// becomes an option {id, displayName}. An empty result means nothing was found.
Result<std::vector<models::EntityDataObj>> evalRefFilters(const std::vector<models::CiDataRefFilterObj>& filters,
                                                          const std::string& attrName, const std::string& refCiType,
                                                          FormRow row, const EntityQueryFunc& query);

// Answer rows as options: guid from "id", key_name from "displayName".
std::vector<models::EntityDataObj> rowsToOptions(const EntityRows& rows);

// The distinct ids named by "id"/"guid" "in" conditions of a query, criteria
// first, then the additional filters in order.
Result<std::vector<std::string>> checkQueryParamContainNewData(
    const models::EntityQueryObj& criteria, const std::optional<std::vector<models::EntityQueryObj>>& filters);

// Appends, after the rows of an answer, the data of every new entity that the
// query names by id, in the order of the ids.
Result<EntityRows> addNewDataRows(EntityRows rows, const models::EntityQueryParam& param,
                                  const NewEntityData& newData);

// One Halvic entity query on a CI type, followed by the new entities that the
// query names by id (criteria, then additional filters); a body that does not
// parse reads as no rows.
Result<EntityRows> getCiData(const models::EntityQueryObj& criteria,
                             const std::optional<std::vector<models::EntityQueryObj>>& filters,
                             const std::string& ciType, const std::string& userToken, const NewEntityData& newData);

// The request's new entities from its data cache: every row whose id begins
// with "tmp", keyed by that id, with its entityData as the attribute values.
Result<NewEntityData> getRequestNewData(const std::string& requestId);

// Mode 1 of the reference-data selection: the first object of the filter text
// in param.filter evaluated from the current form row, with entity queries in
// which the request's new entities take part, and the referenced entity type
// queried with the conditions obtained. nullopt when nothing is found.
Result<RefOptions> analyzeFilterData(const models::RefSelectParam& param);

// The texts of a row value: a text as it is, numbers and flags in their JSON
// form, a reference object by its "guid" (or "id"), each element of a list;
// nothing for null or a missing value.
void appendValueTexts(std::vector<std::string>& out, const boost::json::value* value);

}  // namespace vetrik::services
