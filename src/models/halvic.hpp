// Records of the Halvic configuration-management plugin's HTTP API, and the
// entity-query answer record that the token check also answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/response.hpp"

namespace vetrik::models {

// EntityResponse (models/response.hpp) is the answer of an entity query.

// One attribute of a CI type, as the attribute query answers it.
struct SysCiTypeAttrTable {
  std::string ciTypeAttrId;
  std::string ciTypeId;
  std::string propertyName;
  std::string displayName;
  std::string name;
  std::string description;
  std::string status;
  std::string inputType;
  std::string propertyType;
  int64_t length = 0;
  std::string regularExpressionRule;
  std::string referenceId;
  std::string referenceName;
  std::string referenceType;
  std::string referenceFilter;
  std::string refUpdateStateValidate;
  std::string refConfirmStateValidate;
  std::string selectList;
  int64_t uiSearchOrder = 0;
  int64_t uiFormOrder = 0;
  std::string uniqueConstraint;
  std::string uiNullable;
  std::string nullable;
  std::string editable;
  std::string displayByDefault;
  std::string permissionUsage;
  std::string resetOnEdit;
  std::string source;
  std::string customizable;
  std::string autofillable;
  std::string autoFillRule;
  std::string autoFillType;
  std::string editGroupControl;
  std::string editGroupValues;
};
BOOST_DESCRIBE_STRUCT(SysCiTypeAttrTable, (),
                      (ciTypeAttrId, ciTypeId, propertyName, displayName, name, description, status, inputType,
                       propertyType, length, regularExpressionRule, referenceId, referenceName, referenceType,
                       referenceFilter, refUpdateStateValidate, refConfirmStateValidate, selectList, uiSearchOrder,
                       uiFormOrder, uniqueConstraint, uiNullable, nullable, editable, displayByDefault,
                       permissionUsage, resetOnEdit, source, customizable, autofillable, autoFillRule, autoFillType,
                       editGroupControl, editGroupValues))

struct CiTypeAttrQueryResponse {
  std::string statusCode;
  std::optional<std::vector<SysCiTypeAttrTable>> data;
};
BOOST_DESCRIBE_STRUCT(CiTypeAttrQueryResponse, (), (statusCode, data))

// The same attribute answer read for select lists and validation rules.
struct EntityAttributeObj {
  std::string ciTypeId;
  std::string ciTypeAttrId;
  std::string propertyName;
  std::string displayName;
  std::string inputType;
  std::string nullable;
  std::string status;
  std::string selectList;  // base-key category id of a select attribute
  std::string editable;
  std::string regularExpressionRule;
};
BOOST_DESCRIBE_STRUCT(EntityAttributeObj, (),
                      (ciTypeId, ciTypeAttrId, propertyName, displayName, inputType, nullable, status, selectList,
                       editable, regularExpressionRule))

struct EntityAttributeQueryResponse {
  std::string statusCode;
  std::optional<std::vector<EntityAttributeObj>> data;
};
BOOST_DESCRIBE_STRUCT(EntityAttributeQueryResponse, (), (statusCode, data))

struct CiReferenceDataQueryObj {
  std::string guid;
  std::string key_name;
  bool is_new = false;
};
BOOST_DESCRIBE_STRUCT(CiReferenceDataQueryObj, (), (guid, key_name, is_new))

struct CiReferenceDataQueryResponse {
  std::string statusCode;
  std::optional<std::vector<CiReferenceDataQueryObj>> data;
};
BOOST_DESCRIBE_STRUCT(CiReferenceDataQueryResponse, (), (statusCode, data))

struct CMDBCategoriesObj {
  std::string catId;
  std::string code;
  std::string value;
  int64_t seqNo = 0;
};
BOOST_DESCRIBE_STRUCT(CMDBCategoriesObj, (), (catId, code, value, seqNo))

struct CMDBCategoriesResponse {
  std::string statusCode;
  std::optional<std::vector<CMDBCategoriesObj>> data;
};
BOOST_DESCRIBE_STRUCT(CMDBCategoriesResponse, (), (statusCode, data))

// One condition of an entity query; condition is a text, a list of texts or null.
struct EntityQueryObj {
  std::string attrName;
  std::string op;
  boost::json::value condition;
};
BOOST_DESCRIBE_STRUCT(EntityQueryObj, (), (attrName, op, condition))

struct EntityQueryParam {
  EntityQueryObj criteria;
  std::optional<std::vector<EntityQueryObj>> additionalFilters;
};
BOOST_DESCRIBE_STRUCT(EntityQueryParam, (), (criteria, additionalFilters))

}  // namespace vetrik::models
