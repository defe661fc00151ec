/*
 * Answers a list query in a fixed order: refuse, fill the page info, count, read. The order
 * matters, since the counts feed both the total and the choice of the page's statement. An unpaged
 * query goes straight to the rows.
 */
#include "store/lists/paged_list.hpp"

#include "store/lists/list_query.hpp"

namespace vetrik::store {

bool pagingWithoutPageable(const models::QueryRequestParam& query) { return query.paging && !query.pageable; }

Result<PagedRows> runPagedList(const ListStatements& list, const models::QueryRequestParam& query) {
  if (pagingWithoutPageable(query)) return Error(kPagingWithoutPageable);
  PagedRows out;
  const bool paged = pagingRequested(query);
  if (paged) {
    out.pageInfo.startIndex = query.pageable->startIndex;
    out.pageInfo.pageSize = query.pageable->pageSize;
  }
  // Stands after the page info is set, so a paged list of no rows still answers the start and size
  // asked for.
  if (list.rows.Sql.empty()) return out;
  execAction rows = list.rows;
  if (paged) {
    std::vector<int64_t> counts;
    if (list.counts.empty()) {
      out.pageInfo.totalRows = queryCount(list.rows.Sql, list.rows.Param);
    } else {
      counts = countParts(list.counts);
      for (int64_t n : counts) out.pageInfo.totalRows += n;
    }
    if (list.page) {
      rows = list.page(counts, list.table.empty() ? 0 : estimatedTableRows(list.table));
    } else {
      rows.Sql += " LIMIT ?,? ";
      rows.Param.emplace_back(out.pageInfo.startIndex);
      rows.Param.emplace_back(out.pageInfo.pageSize);
    }
  }
  auto read = queryRows(rows.Sql, rows.Param);
  if (!read) return read.error();
  out.rows = std::move(*read);
  return out;
}

}  // namespace vetrik::store
