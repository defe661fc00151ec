// The list query layer: filters, sort, column list and row count of the list screens.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "common/log/log.hpp"
#include "shared/logger/logger.hpp"
#include "store/lists/list_query.hpp"

namespace vetrik::store {

namespace {

// A filter value bound as it is: texts, integers, numbers, booleans, null;
// lists and objects as their JSON text.
Value boundValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64: return Value(std::to_string(v.get_uint64()));
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    default: return Value(json::encode(v));
  }
}

// A filter value as text: texts as they are, numbers and booleans in their
// JSON form, null as "", lists and objects as their JSON text.
std::string valueText(const boost::json::value& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return std::string(v.get_string());
  return json::encode(v);
}

}  // namespace

FilterSql transFiltersToSQL(const models::QueryRequestParam& query, const TransFiltersParam& param) {
  return listFilter(query, param).sql;
}

ListFilter listFilter(const models::QueryRequestParam& query, const TransFiltersParam& param) {
  std::string prefix = param.Prefix;
  if (!prefix.empty() && prefix.back() != '.') prefix += '.';
  std::map<std::string, std::string> keyMap = param.KeyMap;
  std::string primaryKey = param.PrimaryKey;
  if (param.IsStruct && param.StructObj) {
    json::ColumnMap m = param.StructObj();
    keyMap = std::move(m.keyToColumn);
    primaryKey = std::move(m.primaryKey);
  }
  // The column of a JSON key; "" for names that are not a stored column.
  auto columnOf = [&](const std::string& key) -> std::string {
    if (key.empty()) return "";
    auto it = keyMap.find(key);
    if (it == keyMap.end() || it->second == "-") return "";
    return it->second;
  };

  ListFilter list;
  FilterSql& out = list.sql;
  std::string& sql = list.conditions;
  // Each condition twice: with its values in place ("?"), and reading them
  // from the derived set of the filter's values (shared).
  std::vector<std::string> scalars;  // the shared form's columns of single values
  auto scalar = [&](const std::string& head, Value v) {
    const std::string column = "list_filter.f" + std::to_string(scalars.size());
    sql += " AND " + head + "? ";
    list.sharedConditions += " AND " + head + column + " ";
    scalars.push_back("? AS f" + std::to_string(scalars.size()));
    out.params.push_back(v);
    list.sharedValues.push_back(std::move(v));
  };
  std::vector<Value> listValues;  // the shared form's lists, after its single values
  for (const auto& f : query.filters) {
    std::string column = columnOf(f.name);
    if (column.empty()) continue;
    const std::string c = prefix + column;
    const std::string& op = f.op;
    if (op == "eq") {
      scalar(c + "=", boundValue(f.value));
    } else if (op == "contains" || op == "like") {
      scalar(c + " LIKE ", "%" + valueText(f.value) + "%");
    } else if (op == "in") {
      std::vector<std::string> items;
      if (f.value.is_array()) {
        for (const auto& e : f.value.get_array()) items.push_back(valueText(e));
      } else {
        items.push_back(valueText(f.value));
      }
      if (items.empty()) {
        sql += " AND 1=0 ";
        list.sharedConditions += " AND 1=0 ";
        continue;
      }
      ListParams inList = createListParams(items, "");
      sql += " AND " + c + " in (" + inList.placeholders + ") ";
      for (auto& v : inList.params) out.params.push_back(std::move(v));
      // The shared form binds the list as one JSON array of its texts.
      const std::string name = "list_in_" + std::to_string(listValues.size());
      boost::json::array texts;
      for (const auto& item : items) texts.emplace_back(item);
      list.sharedWith += ", " + name + " AS (SELECT v FROM JSON_TABLE(?, '$[*]' COLUMNS (v LONGTEXT PATH '$')) " +
                         name + "_items)";
      list.sharedConditions += " AND " + c + " in (select v from " + name + ") ";
      listValues.emplace_back(json::encode(boost::json::value(std::move(texts))));
    } else if (op == "lt") {
      scalar(c + "<=", boundValue(f.value));
    } else if (op == "gt") {
      scalar(c + ">=", boundValue(f.value));
    } else if (op == "ne" || op == "neq") {
      scalar(c + "!=", boundValue(f.value));
    } else if (op == "notNull" || op == "isnot") {
      sql += " AND " + c + " is not null ";
      list.sharedConditions += " AND " + c + " is not null ";
    } else if (op == "null" || op == "is") {
      sql += " AND " + c + " is null ";
      list.sharedConditions += " AND " + c + " is null ";
    }
  }
  // WITH list_filter AS (SELECT ? AS f0, ...), list_in_0 AS (...), ...: one
  // row of the single values (read as constants), one set per list.
  if (!scalars.empty()) {
    std::string row;
    for (const auto& s : scalars) row += (row.empty() ? "" : ", ") + s;
    list.sharedWith = "list_filter AS (SELECT " + row + ")" + list.sharedWith;
    list.sharedJoin = " join list_filter";
  } else if (!list.sharedWith.empty()) {
    list.sharedWith.erase(0, 2);
  }
  list.sharedValues.insert(list.sharedValues.end(), listValues.begin(), listValues.end());

  if (query.sorting) {
    std::string column = columnOf(query.sorting->field);
    if (column.empty()) column = primaryKey;
    if (!column.empty()) {
      list.orderColumn = prefix + column;
      list.orderAsc = query.sorting->asc;
    }
  }
  if (!primaryKey.empty()) list.idColumn = prefix + primaryKey;
  out.filterSql = list.conditions;
  if (!list.orderColumn.empty()) out.filterSql += " ORDER BY " + list.orderColumn + (list.orderAsc ? " ASC " : " DESC ");

  for (const auto& name : query.resultColumns) {
    std::string column = columnOf(name);
    if (column.empty()) continue;
    if (!out.columns.empty()) out.columns += ",";
    out.columns += prefix + column;
  }
  if (out.columns.empty()) out.columns = " * ";
  return list;
}

Error validateFilterValues(const models::QueryRequestParam& query) {
  size_t values = 0;
  for (const auto& f : query.filters) {
    const std::string& op = f.op;
    if (op == "in") {
      values += f.value.is_array() ? f.value.get_array().size() : 1;
    } else if (op == "eq" || op == "contains" || op == "like" || op == "lt" || op == "gt" || op == "ne" ||
               op == "neq") {
      values += 1;
    }
    if (values > kMaxFilterValues) {
      return Error::make("Filter %s goes past the %zu values a list query can bind ", f.name,
                         kMaxFilterValues);
    }
  }
  return {};
}

// The rows of a list part that its own index reads no faster than any plan
// the optimizer may find.
constexpr int64_t kManyListRows = 100000;

namespace {

// The end of a page, startIndex + pageSize, held to the integers: a page
// beyond them ends at the largest (or, for negative bounds, the smallest).
int64_t pageEnd(int64_t startIndex, int64_t pageSize) {
  int64_t end = 0;
  if (__builtin_add_overflow(startIndex, pageSize, &end)) {
    return startIndex > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return end;
}

}  // namespace

std::string ListFilter::direction() const { return orderAsc ? " ASC" : " DESC"; }

bool ListFilter::tieBroken() const { return !idColumn.empty() && idColumn != orderColumn; }

std::string ListFilter::order() const {
  if (orderColumn.empty()) return "";
  return " ORDER BY " + orderColumn + direction() + (tieBroken() ? "," + idColumn + direction() : "") + " ";
}

void ListFilter::orderForPaging() {
  if (!orderColumn.empty() || idColumn.empty()) return;
  orderColumn = idColumn;
  orderAsc = true;
}

namespace {

// How a part reads the ids of its first rows for a page.
enum class PartPlan { Own, PerKey, Walk, Optimizer };

// The row at which a walk of the part down its creation-order index meets
// the part's reach-th row (in the order of the page), when it meets it
// within the given count of index entries examined; none when it does not,
// or when that row has no sort key. The statement binds the filter's values
// once and stops at that bound, whatever the spread of the part's rows.
struct WalkEnd {
  std::string key, id;
};
std::optional<WalkEnd> walkEnd(const std::string& from, const std::string& idColumn, const ListPart& part,
                               const ListFilter& filter, int64_t reach, int64_t examined) {
  execAction probe{"select " + filter.orderColumn + " as list_sort_key," + idColumn + " as list_id from " + from +
                       " force index (" + part.walkIndex + ") where " + part.where.Sql + " " + filter.conditions +
                       filter.order() + " LIMIT ?,1 ROWS EXAMINED ?",
                   part.where.Param};
  if (probe.Param.size() + filter.sql.params.size() + 2 > kMaxPlaceholders) return std::nullopt;
  probe.Param.insert(probe.Param.end(), filter.sql.params.begin(), filter.sql.params.end());
  probe.Param.emplace_back(reach - 1);
  probe.Param.emplace_back(examined);
  auto rows = queryRows(probe.Sql, probe.Param);
  if (!rows || rows->rows.empty() || rows->rows.front().size() < 2) return std::nullopt;
  const auto& row = rows->rows.front();
  if (!row[0] || !row[1]) return std::nullopt;
  return WalkEnd{*row[0], *row[1]};
}

}  // namespace

execAction pageOfParts(const std::string& from, const std::string& columns, const std::string& idColumn,
                       const std::vector<ListPart>& parts, const ListFilter& filter, int64_t startIndex,
                       int64_t pageSize, const std::vector<int64_t>& partCounts, int64_t tableRows,
                       const std::string& joins) {
  const std::string dir = filter.orderAsc ? " ASC " : " DESC ";
  const bool sorted = !filter.orderColumn.empty();
  const int64_t end = pageEnd(startIndex, pageSize);
  const double reach = static_cast<double>(startIndex) + static_cast<double>(pageSize);

  // Each part's plan, bounded by the rows the part holds whatever their
  // spread in time:
  // - a part of no more rows than the page reaches, or read in another order
  //   than its keys' and its creation-order indexes hold, reads its own index
  //   (a part that holds most of a table of known rows, or, without them, of
  //   many rows against the rows up to the page's end, is left to the
  //   optimizer, whose worst case is then about the part's rows too);
  // - a part of few keys (templates) whose first rows of each key, read over
  //   the key's index in the page's order and merged, are no more than eight
  //   times its rows (they are read in order, from the index alone, where
  //   its own index is sorted) and no more than kMergedRows, reads
  //   them so;
  // - a part that holds so much of its table that a walk down the
  //   creation-order index should meet its page's rows after about
  //   reach * tableRows / rows entries, no more than half its rows, walks it
  //   where a first walk, stopped after as many entries as the part has
  //   rows, meets the page's end: then only to that row. Else its own index.
  std::vector<PartPlan> plans(parts.size(), PartPlan::Own);
  std::vector<WalkEnd> ends(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const ListPart& part = parts[i];
    const int64_t rows = i < partCounts.size() ? partCounts[i] : -1;
    const bool inOrder = sorted && !part.walkOrder.empty() && filter.orderColumn == part.walkOrder;
    const double many = static_cast<double>(rows);
    if ((rows >= 0 && many <= reach) || end <= 0) continue;
    const double merged = static_cast<double>(part.keys.size()) * reach;
    const bool perKey = inOrder && rows >= 0 && !part.keys.empty() && part.keys.size() <= kMergedKeys &&
                        merged <= std::min(8.0 * many, static_cast<double>(kMergedRows));
    if (inOrder && rows >= 0 && tableRows > 0 && !part.walkIndex.empty() &&
        many * many >= 2.0 * reach * static_cast<double>(tableRows) &&
        (!perKey || reach * static_cast<double>(tableRows) / many < merged)) {
      // The walk is stopped after as many entries as the part has rows, or,
      // where the merged reads of its keys follow, four times theirs.
      const int64_t examined = perKey ? static_cast<int64_t>(std::min(4.0 * merged, many)) : rows;
      if (auto found = walkEnd(from, idColumn, part, filter, end, examined)) {
        plans[i] = PartPlan::Walk;
        ends[i] = std::move(*found);
        continue;
      }
    }
    if (perKey) {
      plans[i] = PartPlan::PerKey;
    } else if (!inOrder && rows >= 0 &&
               (tableRows > 0 ? 2 * rows >= tableRows : many >= 1000.0 * reach || rows >= kManyListRows)) {
      plans[i] = PartPlan::Optimizer;
    }
  }

  // The filter's values bound in every read, or, where that would go past
  // what one statement binds, once, in a set that every read takes.
  size_t bound = 2;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t reads = plans[i] == PartPlan::PerKey ? parts[i].keys.size() : 1;
    bound += reads * (1 + filter.sql.params.size()) + 4;
    bound += plans[i] == PartPlan::PerKey ? parts[i].keys.size() : parts[i].where.Param.size();
  }
  const bool shared = bound > kMaxPlaceholders && !filter.sharedWith.empty();
  const std::string& conditions = shared ? filter.sharedConditions : filter.conditions;
  const std::vector<Value> noValues;
  const std::vector<Value>& values = shared ? noValues : filter.sql.params;
  const std::string columnsOfIds =
      "select " + idColumn + " as id" + (sorted ? "," + filter.orderColumn + " as list_sort_key" : "") + " from ";
  const std::string tie = filter.tieBroken() ? ",id" + dir : "";
  // One read of ids: its table and index, its own conditions and values.
  auto read = [&](execAction& out, const std::string& index, const std::string& where,
                  const std::vector<Value>& whereValues, const std::string& more,
                  const std::vector<Value>& moreValues) {
    out.Sql += "(" + columnsOfIds + from + (index.empty() ? "" : " force index (" + index + ")") +
               (shared ? filter.sharedJoin : "") + " where " + where + " " + conditions + more + filter.order() +
               " LIMIT ?)";
    out.Param.insert(out.Param.end(), whereValues.begin(), whereValues.end());
    out.Param.insert(out.Param.end(), values.begin(), values.end());
    out.Param.insert(out.Param.end(), moreValues.begin(), moreValues.end());
    out.Param.emplace_back(end);
  };

  execAction ids;
  if (shared) ids.Param = filter.sharedValues;
  for (size_t i = 0; i < parts.size(); ++i) {
    const ListPart& part = parts[i];
    if (!ids.Sql.empty()) ids.Sql += " union all ";
    switch (plans[i]) {
      case PartPlan::PerKey:
        // Each key's first rows go into the page's one order with the other
        // parts' (they hold every row of the part the page may show).
        for (size_t k = 0; k < part.keys.size(); ++k) {
          if (k) ids.Sql += " union all ";
          read(ids, part.keyIndex, part.keyWhere, {part.keys[k]}, "", {});
        }
        break;
      case PartPlan::Walk: {
        // Rows up to the walk's end, in the page's order; a row without sort
        // key comes first ascending and last descending.
        const std::string& key = filter.orderColumn;
        const std::string more =
            filter.orderAsc ? " AND (" + key + " is null or " + key + "<? or (" + key + "=? and " + idColumn + "<=?)) "
                            : " AND (" + key + ">? or (" + key + "=? and " + idColumn + ">=?)) ";
        read(ids, part.walkIndex, part.where.Sql, part.where.Param, more, {ends[i].key, ends[i].key, ends[i].id});
        break;
      }
      case PartPlan::Optimizer:
        read(ids, "", part.where.Sql, part.where.Param, "", {});
        break;
      case PartPlan::Own:
        read(ids, part.index, part.where.Sql, part.where.Param, "", {});
        break;
    }
  }
  // The rows of a page are those of one order over all parts: the sort key,
  // then the id, so that rows sharing a key fall on one page and one only.
  ids.Sql += std::string(sorted ? " ORDER BY list_sort_key" + dir + tie : "") + " LIMIT ?,?";
  ids.Param.emplace_back(startIndex);
  ids.Param.emplace_back(pageSize);
  return {std::string(shared ? "WITH " + filter.sharedWith + " " : "") + "select " + columns + " from " + from +
              " join (" + ids.Sql + ") list_page using (id)" + joins +
              (sorted ? " ORDER BY list_page.list_sort_key" + dir + (filter.tieBroken() ? ",list_page.id" + dir : "")
                      : ""),
          std::move(ids.Param)};
}

execAction filteredStatement(const std::string& head, const std::string& where, std::vector<Value> whereValues,
                             const ListFilter& filter) {
  if (whereValues.size() + filter.sql.params.size() > kMaxPlaceholders && !filter.sharedWith.empty()) {
    // Values that one statement cannot bind beside the statement's own: once,
    // in the derived set of the filter's values.
    execAction out{"WITH " + filter.sharedWith + " " + head + filter.sharedJoin + " where " + where + " " +
                       filter.sharedConditions + filter.order(),
                   filter.sharedValues};
    out.Param.insert(out.Param.end(), whereValues.begin(), whereValues.end());
    return out;
  }
  execAction out{head + " where " + where + " " + filter.conditions + filter.order(), std::move(whereValues)};
  out.Param.insert(out.Param.end(), filter.sql.params.begin(), filter.sql.params.end());
  return out;
}

std::string countStatement(const std::string& sql) { return "SELECT COUNT(1) FROM ( " + sql + " ) sub_query"; }

namespace {

// The rows of sql; the error entry of a failed count written, nothing when it fails.
std::optional<int64_t> countRows(const std::string& sql, const std::vector<Value>& params) {
  auto rows = QueryMaps(countStatement(sql), params);
  if (!rows) {
    serverLogger->error("Query sql count message fail", {logger::Err(rows.error())});
    return std::nullopt;
  }
  if (rows->empty()) {
    serverLogger->error("Query sql count message fail");
    return std::nullopt;
  }
  auto it = rows->front().find("COUNT(1)");
  if (it == rows->front().end()) return 0;
  const std::string& text = it->second;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size()) return 0;
  return n;
}

}  // namespace

int64_t queryCount(const std::string& sql, const std::vector<Value>& params) {
  return countRows(sql, params).value_or(0);
}

execAction partCount(const std::string& from, const std::string& idColumn, const ListPart& part,
                     const ListFilter& filter) {
  // Filters may hold a column that another index selects better: those
  // counts are left to the optimizer.
  std::string hint = part.index.empty() || !filter.conditions.empty() ? "" : " force index (" + part.index + ")";
  if (part.where.Param.size() + filter.sql.params.size() > kMaxPlaceholders && !filter.sharedWith.empty()) {
    // Values that one statement cannot bind beside the part's own: once, in
    // the derived set of the filter's values.
    execAction out{"WITH " + filter.sharedWith + " select " + idColumn + " from " + from + filter.sharedJoin +
                       " where " + part.where.Sql + " " + filter.sharedConditions,
                   filter.sharedValues};
    out.Param.insert(out.Param.end(), part.where.Param.begin(), part.where.Param.end());
    return out;
  }
  execAction out{"select " + idColumn + " from " + from + hint + " where " + part.where.Sql + " " + filter.conditions,
                 part.where.Param};
  out.Param.insert(out.Param.end(), filter.sql.params.begin(), filter.sql.params.end());
  return out;
}

std::vector<int64_t> countParts(const std::vector<execAction>& counts) {
  if (counts.empty()) return {};
  size_t bound = 0;
  for (const auto& count : counts) bound += count.Param.size();
  if (bound > kMaxPlaceholders && counts.size() > 1) {
    // Counts whose values one statement cannot bind together: one by one.
    std::vector<int64_t> out;
    for (const auto& count : counts) {
      auto n = countParts({count});
      if (n.empty()) return {};
      out.push_back(n.front());
    }
    return out;
  }
  // One statement for all parts: one round trip, whatever the parts.
  std::string sql = "SELECT ";
  std::vector<Value> params;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) sql += ", ";
    sql += "(" + countStatement(counts[i].Sql) + ") AS part_" + std::to_string(i);
    params.insert(params.end(), counts[i].Param.begin(), counts[i].Param.end());
  }
  auto rows = QueryMaps(sql, params);
  if (!rows) {
    serverLogger->error("Query sql count message fail", {logger::Err(rows.error())});
    return {};
  }
  if (rows->empty()) {
    serverLogger->error("Query sql count message fail");
    return {};
  }
  std::vector<int64_t> out;
  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string& text = rows->front()["part_" + std::to_string(i)];
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    out.push_back(text.empty() || end != text.c_str() + text.size() ? 0 : n);
  }
  return out;
}

int64_t listCount(const std::vector<execAction>& counts) {
  int64_t total = 0;
  for (int64_t n : countParts(counts)) total += n;
  return total;
}

int64_t estimatedTableRows(const std::string& table) {
  struct Estimate {
    int64_t rows = 0;
    std::chrono::steady_clock::time_point read;
  };
  static std::mutex mu;
  static std::map<std::string, Estimate> estimates;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = estimates.find(table);
    if (it != estimates.end() && now - it->second.read < std::chrono::minutes(1)) return it->second.rows;
  }
  auto rows = QueryMaps("select table_rows from information_schema.tables where table_schema=database() and table_name=?",
                        {table});
  int64_t n = 0;
  if (rows && !rows->empty()) n = std::strtoll((*rows)[0]["table_rows"].c_str(), nullptr, 10);
  std::lock_guard<std::mutex> lock(mu);
  estimates[table] = {n, now};
  return n;
}

ListParams createListParams(const std::vector<std::string>& values, const std::string& prefix) {
  ListParams out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.placeholders += ",";
    out.placeholders += "?";
    out.params.push_back(prefix + values[i]);
  }
  return out;
}

bool pagingRequested(const models::QueryRequestParam& query) { return query.paging && query.pageable.has_value(); }

}  // namespace vetrik::store
