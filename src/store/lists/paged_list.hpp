// The paged-list runner of the store: every list screen (requests, tasks,
// templates, template groups, the catalogue) hands it the statements of its
// list and the caller's query, and it runs the counts, their sum, the
// estimate of the listed table and the page, and answers the page info with
// the rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/query.hpp"
#include "models/response.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// The statements of a list: counts whose sum is the total of the rows (each
// reads its own part of them, no row in two parts; none: the total is the
// count of rows, the list's one statement), and the statement of the rows
// (of the page asked for, or all of them; an empty Sql: a list of no rows,
// for which no statement runs). For a page, page gives the statement of the
// rows once the counts of the parts and the rows of the listed table (an
// estimate; 0 for not known) are known (rows is the statement for counts not
// known; page may run a statement of its own to try a walk of the
// creation-order index); without page, the page is rows with " LIMIT ?,? ".
// table names the listed table whose rows are estimated for page ("": none).
struct ListStatements {
  std::vector<execAction> counts;
  execAction rows;
  std::function<execAction(const std::vector<int64_t>& partCounts, int64_t tableRows)> page;
  std::string table;
};

// The refusal of a list query with paging set and no pageable.
inline constexpr const char* kPagingWithoutPageable = "Param pageable can not empty when paging is true ";

// Whether a list query sets paging without giving a pageable (every list refuses it).
bool pagingWithoutPageable(const models::QueryRequestParam& query);

// One answer of a list: the page info and the rows read.
struct PagedRows {
  // {startIndex, pageSize, total} of a page; {0, 0, 0} unpaged.
  models::PageInfo pageInfo;
  Rows rows;
};

// Runs a list for a query. Paging without pageable is refused with
// kPagingWithoutPageable before any statement runs. Unpaged, the rows
// statement. Paged, the counts (one statement; a failed count gives a total
// of 0 with its server-log entry), the estimate of the table's rows, then
// the page. A failed read of the rows is the answer's error.
Result<PagedRows> runPagedList(const ListStatements& list, const models::QueryRequestParam& query);

template <class T>
struct PagedRecords {
  models::PageInfo pageInfo;
  std::vector<T> rows;
};

// As runPagedList, with the rows read into records of T.
template <class T>
Result<PagedRecords<T>> runPagedListOf(const ListStatements& list, const models::QueryRequestParam& query) {
  auto run = runPagedList(list, query);
  if (!run) return run.error();
  PagedRecords<T> out{run->pageInfo, {}};
  appendRecords(run->rows, out.rows);
  return out;
}

}  // namespace vetrik::store
