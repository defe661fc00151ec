// The read helpers of the task statements (task_rows, task_forms): every row
// of a statement as records, or its first row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// Every row of the statement as a T.
template <class T>
Result<std::vector<T>> rowsOf(const std::string& sql, const std::vector<Value>& params) {
  std::vector<T> rows;
  if (Error err = Query(rows, sql, params)) return err;
  return rows;
}

// The first row of the statement as a T; nullopt when it gives none.
template <class T>
Result<std::optional<T>> firstOf(const std::string& sql, const std::vector<Value>& params) {
  auto rows = rowsOf<T>(sql, params);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

}  // namespace vetrik::store
