// The rules every list body keeps, checked by the list route handlers before
// the list runs: the request, task, template and template group lists.
#pragma once

#include "common/error.hpp"
#include "models/query.hpp"

namespace vetrik::services {

// Refuses a list body that no list answers: filters that would bind more
// values than one list call may ("Filter %s goes past the %zu values a list
// query can bind "), then paging without pageable ("Param pageable can not
// empty when paging is true ").
Error validateListQuery(const models::QueryRequestParam& query);

}  // namespace vetrik::services
