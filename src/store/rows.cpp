#include "store/rows.hpp"

namespace vetrik::store {

std::vector<TextRow> toTextRows(const Rows& rows) {
  std::vector<TextRow> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    TextRow m;
    for (size_t i = 0; i < row.size() && i < rows.columns.size(); ++i) m[rows.columns[i]] = row[i].value_or("");
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vetrik::store
