/*
 * Turns engine results into short answers: a lock suffix, a yes or no, the first error. The
 * guarded runner carries its outcome in a flag beside the transaction, since returning an error is
 * its means to undo the work.
 */
#include "store/reads.hpp"

namespace vetrik::store {

std::string lockClause(std::optional<RowLock> lock) {
  if (!lock) return "";
  return *lock == RowLock::Exclusive ? " for update" : " lock in share mode";
}

Result<bool> anyRow(const std::string& sql, const std::vector<Value>& params) {
  auto rows = QueryMaps(sql, params);
  if (!rows) return rows.error();
  return !rows->empty();
}

Result<bool> anyRow(Tx& tx, const std::string& sql, const std::vector<Value>& params) {
  auto rows = tx.QueryMaps(sql, params);
  if (!rows) return rows.error();
  return !rows->empty();
}

Error execAll(Tx& tx, const std::vector<execAction>& statements) {
  for (const auto& s : statements) {
    if (auto done = tx.Exec(s.Sql, s.Param); !done) return done.error();
  }
  return {};
}

Result<bool> transactionGuardedByFirst(const std::vector<execAction>& statements) {
  bool unmatched = false;
  Error err = withTransaction([&](Tx& tx) -> Error {
    unmatched = false;  // a run again answers by its own outcome
    for (size_t i = 0; i < statements.size(); ++i) {
      auto done = tx.Exec(statements[i].Sql, statements[i].Param);
      if (!done) return done.error();
      // The guard is the first statement alone; a later one may match nothing and the run goes on.
      if (i == 0 && *done == 0) {
        unmatched = true;
        return Error("The guarded change matched no row ");
      }
    }
    return {};
  });
  // Asked before err, which is set in this case too and would turn a plain no into a failure.
  if (unmatched) return false;
  if (err) return err;
  return true;
}

}  // namespace vetrik::store
