#include "services/list_body.hpp"

#include "store/lists/list_query.hpp"
#include "store/lists/paged_list.hpp"

namespace vetrik::services {

Error validateListQuery(const models::QueryRequestParam& query) {
  if (Error err = store::validateFilterValues(query)) return err;
  if (store::pagingWithoutPageable(query)) return Error(store::kPagingWithoutPageable);
  return {};
}

}  // namespace vetrik::services
