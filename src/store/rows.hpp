// The rows of a result as the store reads them: every column as text, and
// the records and text maps made from them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vetrik::store {

// A result read as text: every column as the server sent it, NULL as no value.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

using TextRow = std::map<std::string, std::string>;

// Appends one record per row; columns matched to fields by column name in any
// letter case, columns without a field ignored, NULL leaves the field empty.
template <class T>
void appendRecords(const Rows& rows, std::vector<T>& out) {
  const auto& mapper = json::RowMapper<T>::get();
  std::vector<int> index;
  index.reserve(rows.columns.size());
  for (const auto& c : rows.columns) index.push_back(mapper.find(c));
  out.reserve(out.size() + rows.rows.size());
  for (const auto& row : rows.rows) {
    T rec{};
    for (size_t i = 0; i < row.size() && i < index.size(); ++i) {
      if (index[i] >= 0 && row[i]) mapper.set(index[i], rec, row[i]->data(), row[i]->size());
    }
    out.push_back(std::move(rec));
  }
}

// Rows as maps from the column name (as the server names it) to the text; NULL as "".
std::vector<TextRow> toTextRows(const Rows& rows);

}  // namespace vetrik::store
