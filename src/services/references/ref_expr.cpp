#include "services/references/ref_expr.hpp"

namespace vetrik::services {

using models::CiDataRefFilterObj;
using models::EntityQueryObj;

namespace {


Error illegal(std::string_view express, const std::string& why) {
  return Error::make("Expression:%.*s illegal,%s ", static_cast<int>(express.size()), express.data(), why);
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string withoutQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\'') out += c;
  }
  return out;
}

// The expression with every literal replaced by '$n', and the literals.
struct Literals {
  std::string text;
  std::vector<std::string> values;
};

Result<Literals> cutLiterals(std::string_view express) {
  Literals out;
  if (express.find('\'') == std::string_view::npos) {
    out.text = std::string(express);
    return out;
  }
  auto pieces = split(express, "'");
  if (pieces.size() % 2 == 0) return illegal(express, "a literal is not closed");
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 1) {
      out.values.emplace_back(pieces[i]);
      continue;
    }
    out.text += pieces[i];
    if (i + 1 < pieces.size()) out.text += "'$" + std::to_string(out.values.size()) + "'";
  }
  return out;
}

// Replaces each placeholder $n by exactly literal n (so "$1" never eats the
// start of "$12"); literal texts are not scanned again.
std::string putLiterals(std::string_view value, const std::vector<std::string>& literals) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '$') {
      out += value[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < value.size() && value[j] >= '0' && value[j] <= '9') ++j;
    std::string_view digits = value.substr(i + 1, j - i - 1);
    bool placed = false;
    if (!digits.empty() && digits.size() <= 9 && (digits.size() == 1 || digits[0] != '0')) {
      size_t n = std::stoul(std::string(digits));
      if (n < literals.size()) {
        out += literals[n];
        placed = true;
      }
    }
    if (!placed) out.append(value.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<std::vector<EntityQueryObj>> parseConditions(std::string_view express, std::string_view text,
                                                    const std::vector<std::string>& literals) {
  std::vector<EntityQueryObj> out;
  for (std::string_view cond : split(text, "},{")) {
    auto words = split(cond, " ");
    if (words.size() < 2) return illegal(express, "condition \"" + std::string(cond) + "\" has one word");
    EntityQueryObj q;
    q.attrName = std::string(words[0]);
    q.op = std::string(words[1]);
    if (words.size() >= 3) {
      auto v = transConditionValue(putLiterals(words[2], literals), q.op);
      if (!v) return illegal(express, v.error().text());
      q.condition = std::move(*v);
    } else if ((q.attrName == "id" || q.attrName == "guid") && q.op == "in") {
      return illegal(express, "condition \"" + std::string(cond) + "\" has no value");
    }
    out.push_back(std::move(q));
  }
  return out;
}

Result<ExprSegment> parseSegment(std::string_view express, size_t index, std::string_view raw,
                                 std::string_view previous, const std::vector<std::string>& literals) {
  ExprSegment seg;
  seg.sql.indexTableName = "t" + std::to_string(index);
  std::string_view t = raw;
  std::string where = "segment " + std::to_string(index);
  if (index > 0 && t.front() == '>') {
    seg.kind = SegmentKind::Follow;
    size_t dot = previous.rfind('.');
    seg.sql.leftJoinColumn = std::string(dot == std::string_view::npos ? previous : previous.substr(dot + 1));
    t.remove_prefix(1);
  } else if (index > 0 && t.front() == '~') {
    seg.kind = SegmentKind::Reverse;
    size_t close = t.find(')');
    if (close == std::string_view::npos) return illegal(express, where + " has no \")\"");
    if (close < 2) return illegal(express, where + " has \")\" right after \"~\"");
    seg.sql.rightJoinColumn = std::string(t.substr(2, close - 2));
    seg.sql.refColumn = seg.sql.rightJoinColumn;
    t.remove_prefix(close + 1);
  }
  if (t.empty()) return illegal(express, where + " is empty");

  size_t cut = t.find_first_of(".:[");
  seg.sql.table = std::string(t.substr(0, cut));
  if (seg.sql.table.empty()) return illegal(express, where + " has no table");
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : t.substr(cut);

  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find_first_of(".:");
    if (end == std::string_view::npos) end = rest.size();
    if (end < 4) return illegal(express, where + " has conditions too short for \"[{\" and \"}]\"");
    auto conds = parseConditions(express, rest.substr(2, end - 4), literals);
    if (!conds) return conds.error();
    seg.sql.filters = std::move(*conds);
    rest = rest.substr(end);
  }
  if (!rest.empty() && rest.front() == ':') {
    if (rest.size() < 3) return illegal(express, where + " has a result attribute too short for \":[\" and \"]\"");
    seg.sql.resultColumn = std::string(rest.substr(2, rest.size() - 3));
  } else if (!rest.empty() && rest.front() == '.') {
    seg.sql.refColumn = std::string(rest.substr(1));
  }
  return seg;
}

}  // namespace

boost::json::value textList(const std::vector<std::string>& texts) {
  boost::json::array a;
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

Result<boost::json::value> transConditionValue(std::string_view value, std::string_view op) {
  if (op == "in") {
    if (value.size() < 2) return Error(strf("value \"%.*s\" of \"in\" is too short", static_cast<int>(value.size()), value.data()));
    std::string inner = withoutQuotes(value.substr(1, value.size() - 2));
    std::vector<std::string> items;
    for (std::string_view item : split(inner, ",")) items.emplace_back(item);
    return textList(items);
  }
  return boost::json::value(withoutQuotes(value));
}

Result<std::vector<ExprSegment>> parseExpression(std::string_view express) {
  if (express.empty()) return illegal(express, "it is empty");
  auto lit = cutLiterals(express);
  if (!lit) return lit.error();
  const std::string& text = lit->text;
  if (text.front() == '>' || text.front() == '~') return illegal(express, "it begins with \">\" or \"~\"");

  std::vector<std::string_view> raws;
  size_t start = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '>' || text[i] == '~') {
      raws.push_back(std::string_view(text).substr(start, i - start));
      start = i;
    }
  }
  raws.push_back(std::string_view(text).substr(start));

  std::vector<ExprSegment> out;
  out.reserve(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    auto seg = parseSegment(express, i, raws[i], i > 0 ? raws[i - 1] : std::string_view(), lit->values);
    if (!seg) return seg.error();
    out.push_back(std::move(*seg));
  }
  return out;
}

Result<std::vector<CiDataRefFilterObj>> parseRefFilterText(std::string_view text) {
  auto jv = json::parse(text);
  if (!jv) return Error::make("Json unmarshal filters string fail,%s ", jv.error());
  // Checks the whole text the way it is read, every object included.
  std::vector<std::map<std::string, CiDataRefFilterObj>> all;
  if (Error e = json::fromValue(*jv, all)) return Error::make("Json unmarshal filters string fail,%s ", e);
  if (!jv->is_array() || jv->get_array().empty()) return Error("Get ci reference data fail,filters string illgeal ");

  std::vector<CiDataRefFilterObj> out;
  const auto& first = jv->get_array().front();
  if (first.is_null()) return out;
  for (const auto& kv : first.get_object()) {
    CiDataRefFilterObj f;
    if (Error e = json::fromValue(kv.value(), f)) return Error::make("Json unmarshal filters string fail,%s ", e);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vetrik::services
