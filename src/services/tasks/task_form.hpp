// The rules of the values of a task form, as the platform core sends them at
// task creation and as a user saves or approves them.
#pragma once

#include <boost/json.hpp>

#include <string>

#include "common/error.hpp"
#include "models/request.hpp"
#include "store/engine.hpp"

namespace vetrik::services {

// A form value as the database binds it: texts, numbers, booleans and null as
// they are; a list or an object fails with a message naming attrName.
Result<store::Value> jsonColumnValue(const boost::json::value& v, const std::string& attrName);

// Fails with "Form:%s:%s data:%s can not empty " for a required value left null or empty.
Error validateFormRequire(const models::RequestPreDataTableObj& table);

}  // namespace vetrik::services
