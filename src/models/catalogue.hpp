// The catalogue of request templates: the templates of one group by tag.
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "models/tables.hpp"

namespace vetrik::models {

struct UserRequestTemplateTagObj {
  std::string tag;
  std::vector<RequestTemplateTable> templates;
};
BOOST_DESCRIBE_STRUCT(UserRequestTemplateTagObj, (), (tag, templates))

// One group of the catalogue. templates holds the group's rows while the
// tags are built and is not written to JSON.
struct UserRequestTemplateQueryObj {
  std::string groupId;
  std::string groupName;
  std::string groupDescription;
  std::vector<RequestTemplateTable> templates;
  std::vector<UserRequestTemplateTagObj> tags;
};
BOOST_DESCRIBE_STRUCT(UserRequestTemplateQueryObj, (), (groupId, groupName, groupDescription, templates, tags))
VETRIK_TAGS(UserRequestTemplateQueryObj, {"templates", "-", ""})

}  // namespace vetrik::models
