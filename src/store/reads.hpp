// Reads that answer their rows as records, on the process-wide engine or
// inside a transaction, the locks of reads inside a transaction, and the
// runner of statements inside a transaction: the small pieces the statement
// files of the table families share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "store/engine.hpp"

namespace vetrik::store {

// How a read inside a transaction locks the rows it reads until the end of
// the transaction: Shared keeps them from changing (others may share the
// lock), Exclusive also keeps other locking reads out.
enum class RowLock { Shared, Exclusive };

// The clause that makes a read inside a transaction lock what it reads: ""
// without a lock.
std::string lockClause(std::optional<RowLock> lock);

// The rows of the statement as records of T.
template <class T>
Result<std::vector<T>> rowsOf(const std::string& sql, const std::vector<Value>& params) {
  std::vector<T> rows;
  if (Error err = Query(rows, sql, params)) return err;
  return rows;
}

// The same inside tx.
template <class T>
Result<std::vector<T>> rowsOf(Tx& tx, const std::string& sql, const std::vector<Value>& params) {
  std::vector<T> rows;
  if (Error err = tx.Query(rows, sql, params)) return err;
  return rows;
}

// The first of the rows; nullopt when there is none.
template <class T>
Result<std::optional<T>> firstOf(Result<std::vector<T>> rows) {
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>{std::move(rows->front())};
}

// The first row of the statement as a T; nullopt when it gives none.
template <class T>
Result<std::optional<T>> firstRowOf(const std::string& sql, const std::vector<Value>& params) {
  return firstOf(rowsOf<T>(sql, params));
}

// Whether the statement reads any row.
Result<bool> anyRow(const std::string& sql, const std::vector<Value>& params);
// The same inside tx.
Result<bool> anyRow(Tx& tx, const std::string& sql, const std::vector<Value>& params);

// The error of a change, if any; the count of rows it matched left aside.
inline Error changed(const Result<int64_t>& res) { return res ? Error() : res.error(); }

// Runs the statements in order inside tx; the first failure ends the run.
Error execAll(Tx& tx, const std::vector<execAction>& statements);

// Runs the statements in order in one transaction, the first of them a change
// guarded by its condition: false, with nothing kept, when that one matched
// no row.
Result<bool> transactionGuardedByFirst(const std::vector<execAction>& statements);

}  // namespace vetrik::store
