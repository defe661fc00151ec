// store/lists: the list layer shared by every list. Part of the store, the only room with
// SQL text (see store/engine.hpp).
//
// The list query layer of the store: filters, sorting, column lists, the
// counts of a list's parts and the plans of its pages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "models/query.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// --- list query layer -------------------------------------------------------------

// JSON key -> column of a table record, and its primary key (the first field's column).
template <class T>
json::ColumnMap getJsonToColumnMap() {
  return json::jsonToColumnMap<T>();
}

struct TransFiltersParam {
  // true: the key map and primary key come from StructObj, the record type
  // (&getJsonToColumnMap<SomeTable>).
  bool IsStruct = false;
  json::ColumnMap (*StructObj)() = nullptr;
  // Table alias put before every column ("t1" gives "t1.").
  std::string Prefix;
  // Used as given when IsStruct is false.
  std::map<std::string, std::string> KeyMap;
  std::string PrimaryKey;
};

struct FilterSql {
  std::string filterSql;  // " AND ..." conditions, then " ORDER BY ... "
  std::string columns;    // "t1.a,t1.b" or " * "
  std::vector<Value> params;
};

// transFiltersToSQL's answer with its pieces apart.
struct ListFilter {
  FilterSql sql;
  std::string conditions;   // the conditions of sql.filterSql alone
  std::string orderColumn;  // the sort column with its prefix; "" for no sort
  bool orderAsc = false;
  std::string idColumn;  // the primary key with its prefix: the last key of every order
  // The ORDER BY of the sort, with the id after the sort column in the same
  // direction, so that rows that share the sort key keep one order; "" for
  // no sort. (sql.filterSql holds the sort column alone.)
  std::string order() const;
  std::string direction() const;  // " ASC" or " DESC"
  bool tieBroken() const;         // whether the id follows the sort column
  // A page is taken from a defined order: without a sort, by the id, ascending.
  void orderForPaging();

  // The conditions reading their values from one derived set, for a
  // statement that would otherwise bind them once for each of its parts:
  // sharedWith holds the definitions of a WITH clause (empty: no value),
  // bound with sharedValues, each value once; a FROM that reads a table for
  // sharedConditions adds sharedJoin.
  std::string sharedWith;
  std::string sharedConditions;
  std::string sharedJoin;
  std::vector<Value> sharedValues;
};
ListFilter listFilter(const models::QueryRequestParam& query, const TransFiltersParam& param);

// Filters, sort and column list of a list query. Names pass only through the
// key map; unknown names and operators are ignored; values are always bound.
// "eq", "lt", "gt", "ne" bind the value as it is (null as NULL). "contains"
// and "like" bind "%" + the value's text + "%", and "in" binds the texts of a
// list's elements; a value's text is the text itself, numbers and booleans in
// their JSON form, null as "". An "in" value that is no list counts as a list
// of that one value; an empty list gives " AND 1=0 " (no row matches).
FilterSql transFiltersToSQL(const models::QueryRequestParam& query, const TransFiltersParam& param);

// Values the filters of one list call may bind together ("in" elements
// included). A statement takes at most 65,535 placeholders; the rest is left
// to the list functions' own (roles, paging).
inline constexpr size_t kMaxFilterValues = 65000;
// The placeholders one statement may hold.
inline constexpr size_t kMaxPlaceholders = 65535;

// Refuses filters that would bind more than kMaxFilterValues values, before
// any statement is built.
Error validateFilterValues(const models::QueryRequestParam& query);

// The statement that counts the rows of sql.
std::string countStatement(const std::string& sql);
// Rows of sql; 0 (with a server-log entry) when the count fails.
int64_t queryCount(const std::string& sql, const std::vector<Value>& params);

struct ListParams {
  std::string placeholders;  // "?,?,?"
  std::vector<Value> params;
};
// One "?" per value, the values prefix + value.
ListParams createListParams(const std::vector<std::string>& values, const std::string& prefix);

// A part of a list's rows: its conditions with their values, and the index
// that holds them (the part's rows are read over it where they are few); an
// index in the order of walkOrder (the sort column with its prefix) that
// holds every column of the conditions, walked for a page in that order
// where the part holds much of its table; and, for a part of the rows of a
// few keys (its templates), the condition of one key (keyWhere, with the key
// as its last value) and the index that holds each key's rows in the order
// of walkOrder, the id last.
struct ListPart {
  execAction where;
  std::string index;
  std::string walkIndex = "";
  std::string walkOrder = "";
  std::string keyWhere = "";
  std::vector<Value> keys = {};
  std::string keyIndex = "";
};

// The keys of a part whose first rows of each are read and merged, and the
// rows so merged, at most.
inline constexpr size_t kMergedKeys = 64;
inline constexpr int64_t kMergedRows = 100000;

// One page of a list whose rows are those of disjoint parts: the ids and sort
// keys of the first startIndex + pageSize rows of each part, filtered and
// sorted (by the sort key, then the id), each part read by a plan whose cost
// is bounded by the part's rows, whatever their spread (partCounts, in the
// order of the parts; none known: each over its own index; tableRows, the
// rows of the table the parts are of, 0 when not known; a walk of the
// creation-order index is first tried by a statement that stops at that
// bound); of those the page's; then the columns of the page's rows, in the
// order of the sort (joins, when given, follow the page's ids and may add
// columns). The rows are those that one statement over all parts with LIMIT
// startIndex,pageSize gives.
execAction pageOfParts(const std::string& from, const std::string& columns, const std::string& idColumn,
                       const std::vector<ListPart>& parts, const ListFilter& filter, int64_t startIndex,
                       int64_t pageSize, const std::vector<int64_t>& partCounts, int64_t tableRows,
                       const std::string& joins = "");

// head (a select up to its FROM and joins) with the conditions where
// (bound with whereValues), the filter's and its order; the filter's values
// read once, from its derived set, where one statement cannot bind them
// beside whereValues.
execAction filteredStatement(const std::string& head, const std::string& where, std::vector<Value> whereValues,
                             const ListFilter& filter);

// The statement that counts the rows of one part, read over its index when
// nothing but the part's own conditions selects them (the count is then read
// from the index alone). Filter values that one statement cannot bind beside
// the part's own values are read once, from the derived set of the filter.
execAction partCount(const std::string& from, const std::string& idColumn, const ListPart& part,
                     const ListFilter& filter);

// The counts, run as one statement; none when it fails (with its server-log
// entry).
std::vector<int64_t> countParts(const std::vector<execAction>& counts);
// Their sum; 0 when they fail.
int64_t listCount(const std::vector<execAction>& counts);

// The rows of a table as the database estimates them, read at most once a
// minute per table; 0 when they cannot be read.
int64_t estimatedTableRows(const std::string& table);

// Whether a list query asks for one page: paging set and a pageable given
// (the lists refuse paging without pageable).
bool pagingRequested(const models::QueryRequestParam& query);

// The filter of a list of the table records T (their key map and primary
// key), prefix before every column; ordered for paging when the query asks
// for a page.
template <class T>
ListFilter recordListFilter(const models::QueryRequestParam& query, const std::string& prefix = "") {
  ListFilter filter = listFilter(
      query, {.IsStruct = true, .StructObj = &getJsonToColumnMap<T>, .Prefix = prefix, .PrimaryKey = "id"});
  if (pagingRequested(query)) filter.orderForPaging();
  return filter;
}

}  // namespace vetrik::store
