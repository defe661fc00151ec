// The one JSON codec of the system, and the one row-to-record mapping.
//
// Records are plain structs described with BOOST_DESCRIBE_STRUCT. By default a
// member's JSON key is its own name and its column is the snake_case of that
// name (procDefId -> proc_def_id); VETRIK_TAGS overrides either of them:
//
//   struct RoleTable { std::string id; std::string displayName; };
//   BOOST_DESCRIBE_STRUCT(RoleTable, (), (id, displayName))
//   VETRIK_TAGS(RoleTable, {"displayName", "displayName", "display_name"})
//
// A JSON key of "-" leaves the member out of JSON; a JSON key followed by
// ",omitempty" leaves it out when it is empty; a column of "-" means the member
// is not stored. Members that are not scalars (lists, maps, records, JSON
// values) have no column unless one is given.
//
// Writing: members in declaration order, map keys sorted, "<", ">" and "&" as
// \u003c, \u003e, \u0026, an absent list (std::optional<std::vector>) as null,
// a std::vector always as a list. Reading: keys matched without regard to
// letter case, unknown keys ignored, null leaves a member as it was, a value
// of the wrong type fails the read.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace vetrik::json {

struct Tag {
  std::string_view member;
  std::string_view json;    // "" keeps the member name
  std::string_view column;  // "" keeps the default column
};

#define VETRIK_TAGS(T, ...)                                              \
  inline std::span<const ::vetrik::json::Tag> vetrikTags(const T*) {     \
    static const ::vetrik::json::Tag tags[] = {__VA_ARGS__};             \
    return std::span<const ::vetrik::json::Tag>(tags);                   \
  }

// snake_case of a field name: a "_" before every capital but the first, all lower.
std::string snakeCase(std::string_view name);
std::string lowerAscii(std::string_view s);
bool equalsFold(std::string_view a, std::string_view b);

// --- type traits -----------------------------------------------------------

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class V, class C, class A> struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
constexpr bool is_scalar_v = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                             std::is_integral_v<T> || std::is_floating_point_v<T>;

template <class T>
constexpr bool is_record_v = boost::describe::has_describe_members<T>::value;

template <class T>
using members_of = boost::describe::describe_members<
    T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
concept HasTags = requires { vetrikTags(static_cast<const T*>(nullptr)); };

// --- per-record field metadata ----------------------------------------------

struct FieldMeta {
  std::string member;
  std::string json;    // the JSON key; empty when the member is left out of JSON
  bool omitEmpty = false;
  std::string column;  // "" when the member has no column, "-" when marked not stored
  std::string columnLower;
  bool scalar = false;
};

template <class T>
const std::vector<FieldMeta>& fields() {
  static const std::vector<FieldMeta> meta = [] {
    std::vector<FieldMeta> out;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
      FieldMeta& f = out.emplace_back();
      f.member = D.name;
      f.json = D.name;
      f.scalar = is_scalar_v<M>;
      f.column = f.scalar ? snakeCase(D.name) : std::string();
      if constexpr (HasTags<T>) {
        for (const Tag& t : vetrikTags(static_cast<const T*>(nullptr))) {
          if (t.member != D.name) continue;
          if (!t.json.empty()) {
            std::string_view j = t.json;
            if (auto comma = j.find(','); comma != std::string_view::npos) {
              f.omitEmpty = j.substr(comma + 1) == "omitempty";
              j = j.substr(0, comma);
            }
            f.json = (j == "-") ? std::string() : std::string(j.empty() ? D.name : j);
          }
          if (!t.column.empty()) f.column = std::string(t.column);
        }
      }
      f.columnLower = lowerAscii(f.column);
    });
    return out;
  }();
  return meta;
}

// JSON key -> column of a record, and its primary key (the column of the first field).
struct ColumnMap {
  std::map<std::string, std::string> keyToColumn;
  std::string primaryKey;
};

template <class T>
ColumnMap jsonToColumnMap() {
  ColumnMap m;
  const auto& fs = fields<T>();
  for (const auto& f : fs) m.keyToColumn[f.json] = f.column;
  if (!fs.empty()) m.primaryKey = fs.front().column;
  return m;
}

// --- writer -------------------------------------------------------------------

void writeString(std::string& out, std::string_view s);
// A text escaped only as JSON requires: quotes, backslashes and control
// characters; every other character as it is (the form of log lines).
void writePlainString(std::string& out, std::string_view s);
void writeDouble(std::string& out, double d);
void writeValue(std::string& out, const boost::json::value& v);

template <class T> void write(std::string& out, const T& v);

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (is_vector<T>::value || is_map<T>::value) return v.empty();
  else if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, boost::json::value>) return v.is_null();
  else return false;
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writeValue(out, v);
  } else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>) {
    writeValue(out, boost::json::value(v));
  } else if constexpr (is_optional<T>::value) {
    if (v) write(out, *v);
    else out += "null";
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      write(out, e);
    }
    out += ']';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      writeString(out, k);
      out += ':';
      write(out, e);
    }
    out += '}';
  } else if constexpr (is_record_v<T>) {
    const auto& meta = fields<T>();
    out += '{';
    bool first = true;
    size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      const FieldMeta& f = meta[i++];
      if (f.json.empty()) return;
      const auto& m = v.*D.pointer;
      if (f.omitEmpty && isEmptyValue(m)) return;
      if (!first) out += ',';
      first = false;
      writeString(out, f.json);
      out += ':';
      write(out, m);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type cannot be written as JSON");
  }
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// --- reader -------------------------------------------------------------------

std::string kindName(const boost::json::value& v);

// What the lists and maps of one read may still take, in bytes of records.
struct ReadBudget {
  size_t left = SIZE_MAX;
  size_t limit = SIZE_MAX;
  Error charge(size_t count, size_t each, const std::string& path);
};

template <class T> Error read(const boost::json::value& jv, T& out, const std::string& path, ReadBudget& budget);

template <class T>
Error readInteger(const boost::json::value& jv, T& out, const std::string& path) {
  std::string typeName = std::is_same_v<T, bool> ? "bool" : "integer";
  if (jv.is_int64()) {
    int64_t x = jv.get_int64();
    if constexpr (std::is_unsigned_v<T>) {
      if (x < 0) return Error("json: cannot unmarshal number " + std::to_string(x) + " into field " + path + " of type " + typeName);
    }
    if (static_cast<int64_t>(static_cast<T>(x)) != x)
      return Error("json: cannot unmarshal number " + std::to_string(x) + " into field " + path + " of type " + typeName);
    out = static_cast<T>(x);
    return {};
  }
  if (jv.is_uint64()) {
    uint64_t x = jv.get_uint64();
    if (static_cast<uint64_t>(static_cast<T>(x)) != x || static_cast<T>(x) < 0)
      return Error("json: cannot unmarshal number " + std::to_string(x) + " into field " + path + " of type " + typeName);
    out = static_cast<T>(x);
    return {};
  }
  return Error("json: cannot unmarshal " + kindName(jv) + " into field " + path + " of type integer");
}

template <class T>
Error read(const boost::json::value& jv, T& out, const std::string& path, ReadBudget& budget) {
  if (jv.is_null()) {
    if constexpr (is_optional<T>::value) out.reset();
    else if constexpr (std::is_same_v<T, boost::json::value>) out = nullptr;
    return {};
  }
  auto wrong = [&](const char* want) {
    return Error("json: cannot unmarshal " + kindName(jv) + " into field " + (path.empty() ? std::string("value") : path) +
                 " of type " + want);
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!jv.is_string()) return wrong("string");
    out.assign(jv.get_string().data(), jv.get_string().size());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!jv.is_bool()) return wrong("bool");
    out = jv.get_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return readInteger(jv, out, path.empty() ? std::string("value") : path);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!jv.is_number()) return wrong("number");
    out = static_cast<T>(jv.to_number<double>());
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = jv;
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (!jv.is_object()) return wrong("object");
    out = jv.get_object();
    return {};
  } else if constexpr (is_optional<T>::value) {
    typename T::value_type inner{};
    if (out) inner = *out;
    if (Error e = read(jv, inner, path, budget)) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (!jv.is_array()) return wrong("list");
    const auto& arr = jv.get_array();
    if (Error err = budget.charge(arr.size(), sizeof(typename T::value_type), path)) return err;
    T result;
    result.reserve(arr.size());
    size_t i = 0;
    for (const auto& e : arr) {
      typename T::value_type item{};
      if (Error err = read(e, item, path + "[" + std::to_string(i++) + "]", budget)) return err;
      result.push_back(std::move(item));
    }
    out = std::move(result);
    return {};
  } else if constexpr (is_map<T>::value) {
    if (!jv.is_object()) return wrong("map");
    // A map entry is a tree node besides its pair.
    if (Error err = budget.charge(jv.get_object().size(), sizeof(typename T::value_type) + 32, path)) return err;
    for (const auto& kv : jv.get_object()) {
      std::string key(kv.key());
      typename T::mapped_type item{};
      if (Error err = read(kv.value(), item, path + "." + key, budget)) return err;
      out[key] = std::move(item);
    }
    return {};
  } else if constexpr (is_record_v<T>) {
    if (!jv.is_object()) return wrong("object");
    const auto& obj = jv.get_object();
    const auto& meta = fields<T>();
    Error err;
    size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      const FieldMeta& f = meta[i++];
      if (err || f.json.empty()) return;
      const boost::json::value* found = obj.if_contains(f.json);
      if (!found) {
        for (const auto& kv : obj) {
          if (equalsFold(kv.key(), f.json)) found = &kv.value();
        }
      }
      if (!found) return;
      err = read(*found, out.*D.pointer, path.empty() ? f.json : path + "." + f.json, budget);
    });
    return err;
  } else {
    static_assert(sizeof(T) == 0, "type cannot be read from JSON");
  }
}

template <class T>
Error fromValue(const boost::json::value& jv, T& out, size_t maxRecordBytes = SIZE_MAX) {
  ReadBudget budget{maxRecordBytes, maxRecordBytes};
  return read(jv, out, std::string(), budget);
}

// What one parse takes. Lists and objects may nest `maxDepth` levels; one
// list holds at most `maxListLength` elements (one object as many members);
// the whole text at most `maxValues` values (containers included), and decode
// fills at most `maxRecordBytes` of records from it. The nesting bound holds
// for every text; the others are for texts from callers, so that the memory of
// one call stays bounded.
inline constexpr size_t kMaxDepth = 1000;
inline constexpr size_t kMaxListLength = 100000;
inline constexpr size_t kMaxValues = 500000;
// The lists and maps that decode reads from one caller's text take at most
// this much in records (an empty object in a list becomes a whole record).
inline constexpr size_t kMaxRecordBytes = 64 << 20;

struct ParseLimits {
  size_t maxDepth = kMaxDepth;
  size_t maxListLength = SIZE_MAX;
  size_t maxValues = SIZE_MAX;
  size_t maxRecordBytes = SIZE_MAX;
};
inline constexpr ParseLimits kCallerLimits{kMaxDepth, kMaxListLength, kMaxValues, kMaxRecordBytes};

// Parses text. A text that is not JSON, that goes past a limit, or that holds
// a number no double can take (1e400) fails.
Result<boost::json::value> parse(std::string_view text, const ParseLimits& limits = {});

// A record as a JSON value (for answers that mix records with free JSON).
template <class T>
boost::json::value toValue(const T& v) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else {
    // Our own text: it nests as deep as the values it was made of, plus the records around them.
    auto jv = parse(encode(v), ParseLimits{SIZE_MAX});
    return jv ? std::move(*jv) : boost::json::value();
  }
}

// Parses text and reads it into out.
template <class T>
Error decode(std::string_view text, T& out, const ParseLimits& limits = {}) {
  auto jv = parse(text, limits);
  if (!jv) return jv.error();
  return fromValue(*jv, out, limits.maxRecordBytes);
}

// --- rows -----------------------------------------------------------------------

// Sets the member whose column is `column` (any letter case) from a column
// value as the server sent it; NULL (no value) leaves the member empty.
template <class T>
class RowMapper {
 public:
  using Setter = std::function<void(T&, const char*, size_t)>;

  static const RowMapper& get() {
    static const RowMapper mapper;
    return mapper;
  }

  // Index of the setter for a column, -1 when no member has that column.
  int find(std::string_view column) const {
    auto it = byColumn_.find(lowerAscii(column));
    return it == byColumn_.end() ? -1 : it->second;
  }
  void set(int index, T& rec, const char* data, size_t len) const { setters_[static_cast<size_t>(index)](rec, data, len); }

 private:
  RowMapper() {
    const auto& meta = fields<T>();
    size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto D) {
      const FieldMeta& f = meta[i++];
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
      if (f.column.empty() || f.column == "-") return;
      if constexpr (is_scalar_v<M>) {
        if (byColumn_.count(f.columnLower)) return;
        byColumn_[f.columnLower] = static_cast<int>(setters_.size());
        setters_.push_back([p = D.pointer](T& rec, const char* data, size_t len) { assignText(rec.*p, data, len); });
      }
    });
  }

  template <class M>
  static void assignText(M& m, const char* data, size_t len) {
    if constexpr (std::is_same_v<M, std::string>) {
      m.assign(data, len);
    } else if constexpr (std::is_same_v<M, bool>) {
      std::string_view s(data, len);
      m = (s == "1" || s == "true" || s == "TRUE");
    } else if constexpr (std::is_integral_v<M>) {
      m = static_cast<M>(std::strtoll(std::string(data, len).c_str(), nullptr, 10));
    } else if constexpr (std::is_floating_point_v<M>) {
      m = static_cast<M>(std::strtod(std::string(data, len).c_str(), nullptr));
    }
  }

  std::unordered_map<std::string, int> byColumn_;
  std::vector<Setter> setters_;
};

}  // namespace vetrik::json
