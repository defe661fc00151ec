// The request template that the request tests share, with its process in the
// platform core stand-in.
//
// Template "rt1" (form template "ft1", package demo, entity system, process
// "pd1"/"pk1", expiry 2 days, handler "boss") has the item groups demo:system
// (item name) and demo:unit (items name, system referring to system, cluster
// referring to cluster). Role "USE_ROLE" uses it, role "MGR" manages it. The
// process has node N1 (definition d1, category "SSTN", binding demo:unit) and
// node N2 (definition d2, category "SUTN") whose task template "tt2" holds the
// item group demo:system. The platform core lists the usable definitions pd1
// ("Deploy process"), pd2 ("Hosts process") and new-9 ("Renamed process").
#pragma once

#include <string>

#include "support/template_env.hpp"

namespace vetrik::test {

inline constexpr const char* kTemplateId = "rt1";

void seedRequestTemplate(TemplateEnv& env);

// A request row written directly, for list and rights cases.
void insertRequest(TemplateEnv& env, const std::string& id, const std::string& createdBy,
                   const std::string& status = "Draft", const std::string& procInstanceId = "",
                   const std::string& requestTemplate = kTemplateId);

// The value of a column of one row ("" when the row or the value is missing).
std::string cell(TemplateEnv& env, const std::string& query, const std::string& column);

}  // namespace vetrik::test
