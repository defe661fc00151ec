// The template export file: a request template with its forms, items, roles,
// task templates and group, as one JSON object. The same record is read back
// by the import.
#pragma once

#include <boost/json.hpp>

#include <vector>

#include "common/json.hpp"
#include "models/tables.hpp"

namespace vetrik::models {

// A form item row as the file carries it: selectList is always written as
// null and never read.
struct FormItemTemplateExport : FormItemTemplateTable {
  boost::json::value selectList;  // hides the answer-only options of the row record
};
BOOST_DESCRIBE_STRUCT(FormItemTemplateExport, (FormItemTemplateTable), (selectList))

struct RequestTemplateExport {
  RequestTemplateTable requestTemplate;
  std::vector<FormTemplateTable> formTemplate;
  std::vector<FormItemTemplateExport> formItemTemplate;
  std::vector<RequestTemplateRoleTable> requestTemplateRole;
  std::vector<TaskTemplateTable> taskTemplate;
  std::vector<TaskTemplateRoleTable> taskTemplateRole;
  RequestTemplateGroupTable requestTemplateGroup;
};
BOOST_DESCRIBE_STRUCT(RequestTemplateExport, (),
                      (requestTemplate, formTemplate, formItemTemplate, requestTemplateRole, taskTemplate,
                       taskTemplateRole, requestTemplateGroup))

}  // namespace vetrik::models
