/*
 * Turns a record's field list into a table of function pointers, then uses that table both to read
 * JSON into the struct and to write it back. validate_in walks the table and calls take for each
 * key present; the Record and RecordList overloads call validate_in again, so nested bodies
 * recurse. One Validation is passed down through all levels and carries the current path and the
 * failure array. Each step into a key or position must be matched by a step out. to_json walks the
 * same table through emit.
 */
#pragma once
// The validation machinery behind schema.hpp. Included only by the .cpp files of src/models,
// which define the record tables and instantiate validate/to_json for their records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/schema.hpp"

namespace morvat::models::detail {

// An unset bound means no limit on that side. Bounds stay unresolved here because the tables are
// static, while the Limits come with each validation.
struct LengthRule {
  std::optional<Bound> min;
  std::optional<Bound> max;
};

// The state of one validation: where we are in the body, and where failures go.
class Validation {
 public:
  Validation(Json& errors, const Limits& limits, const Json& loc);

  const Limits& limits() const { return limits_; }
  // Each enter needs one leave on every path, early exits included: a missed one shifts all later
  // locations, and leave on an empty path is undefined.
  void enter(Json key) { path_.push_back(std::move(key)); }
  void leave() { path_.pop_back(); }
  // Appends {type, loc, msg, input[, ctx]} at the current location.
  void fail(std::string_view type, std::string msg, Json input, Json ctx = nullptr);
  // "missing" / "Field required" at the current location.
  void missing();

 private:
  // The caller's array, written to directly, so failures are visible there even though validate
  // returns nullopt.
  Json& errors_;
  const Limits& limits_;
  std::vector<Json> path_;
};

// Taking one present value into its member. `value` belongs to the validation and may be moved
// from; on failure it is moved into the failure's input.
bool take(Text, std::string& out, Json& value, Validation& v, const LengthRule& rule);
bool take(Int, std::int64_t& out, Json& value, Validation& v, const LengthRule& rule);
bool take(Number, double& out, Json& value, Validation& v, const LengthRule& rule);
bool take(Bool, bool& out, Json& value, Validation& v, const LengthRule& rule);
// Any, Object and TextMap all fill a Json, so the tag argument alone decides which checks run.
bool take(Any, Json& out, Json& value, Validation& v, const LengthRule& rule);
bool take(TextList, std::vector<std::string>& out, Json& value, Validation& v, const LengthRule& rule);
bool take(ObjectList, std::vector<Json>& out, Json& value, Validation& v, const LengthRule& rule);
bool take(Object, Json& out, Json& value, Validation& v, const LengthRule& rule);
bool take(TextMap, Json& out, Json& value, Validation& v, const LengthRule& rule);

Json emit(Text, const std::string& in);
Json emit(Int, std::int64_t in);
Json emit(Number, double in);
Json emit(Bool, bool in);
Json emit(Any, const Json& in);
Json emit(TextList, const std::vector<std::string>& in);
Json emit(ObjectList, const std::vector<Json>& in);
Json emit(Object, const Json& in);
Json emit(TextMap, const Json& in);

// The key of a member name: a trailing "_" (kept for C++ keywords) is dropped.
std::string_view key_of(std::string_view member);
// "model_type" for a value that is not an object where record `name` is expected.
void fail_not_object(Validation& v, std::string_view name, Json& value);
// "list_type" for a value that is not an array where a list is expected.
void fail_not_list(Validation& v, Json& value);

// The pointers hide the member's type, so fields of different types can share one vector. key is a
// view and needs text that outlives the table; the macro passes a string literal.
template <class R>
struct FieldSpec {
  std::string_view key;
  bool required = false;
  LengthRule length;
  bool (*take)(R& out, Json& value, Validation& v, const LengthRule& rule) = nullptr;
  Json (*emit)(const R& in) = nullptr;
};

template <class R>
struct Table {
  std::string_view name;
  std::vector<FieldSpec<R>> fields;
};

// Declared ahead because the Record and RecordList overloads call it, while it reaches them in
// turn through the table.
template <class R>
std::optional<R> validate_in(Json& value, Validation& v);

template <class R>
bool take(Record<R>, R& out, Json& value, Validation& v, const LengthRule&) {
  auto record = validate_in<R>(value, v);
  // No failure is added here, as validate_in has already recorded each one at its own location.
  if (!record) return false;
  out = std::move(*record);
  return true;
}

template <class R>
bool take_list(std::vector<R>& out, Json& value, Validation& v) {
  if (!value.is_array()) {
    fail_not_list(v, value);
    return false;
  }
  bool ok = true;
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    v.enter(Json(i));
    auto record = validate_in<R>(value[i], v);
    v.leave();
    if (record) {
      // After the first bad element the rest are still validated for their failures but no longer
      // stored. For good, bad, good, out ends with one record and the result is false.
      if (ok) out.push_back(std::move(*record));
    } else {
      ok = false;
    }
  }
  return ok;
}

template <class R>
bool take(RecordList<R>, std::vector<R>& out, Json& value, Validation& v, const LengthRule&) {
  return take_list(out, value, v);
}

// Null is settled before the inner kind sees it, so length bounds do not apply to it. Other values
// follow the rules of K, and out is unchanged if they fail.
template <class K>
bool take(Nullable<K>, std::optional<typename K::type>& out, Json& value, Validation& v,
          const LengthRule& rule) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  typename K::type inner{};
  if (!take(K{}, inner, value, v, rule)) return false;
  out = std::move(inner);
  return true;
}

template <class R>
Json emit(Record<R>, const R& in) {
  return to_json(in);
}

template <class R>
Json emit(RecordList<R>, const std::vector<R>& in) {
  Json out = Json::array();
  for (const auto& item : in) out.push_back(to_json(item));
  return out;
}

template <class K>
Json emit(Nullable<K>, const std::optional<typename K::type>& in) {
  return in ? emit(K{}, *in) : Json(nullptr);
}

// Finds the struct a member pointer belongs to. The general template has no body, so using it with
// another type fails to compile.
template <class T> struct member_of;
template <class R, class M> struct member_of<M R::*> {
  using record = R;
};

// Member is a template argument, so each field gets its own plain function, whose address fits
// FieldSpec::take without any captured state.
template <auto Member, class K>
bool take_member(typename member_of<decltype(Member)>::record& out, Json& value, Validation& v,
                 const LengthRule& rule) {
  return take(K{}, out.*Member, value, v, rule);
}

template <auto Member, class K>
Json emit_member(const typename member_of<decltype(Member)>::record& in) {
  // The kinds and records live outside detail, so this call finds only the emit overloads declared
  // above it. One for a new kind must be declared before this point.
  return emit(K{}, in.*Member);
}

// Option types select the overload, so options may come in either order; giving the same one twice
// keeps the last.
inline void apply(LengthRule& rule, MinLen o) { rule.min = o.bound; }
inline void apply(LengthRule& rule, MaxLen o) { rule.max = o.bound; }

template <auto Member, class K, class... Options>
FieldSpec<typename member_of<decltype(Member)>::record> make_field(std::string_view member,
                                                                   bool required,
                                                                   Options... options) {
  FieldSpec<typename member_of<decltype(Member)>::record> spec;
  spec.key = key_of(member);
  spec.required = required;
  (apply(spec.length, options), ...);
  spec.take = &take_member<Member, K>;
  spec.emit = &emit_member<Member, K>;
  return spec;
}

// For Required{} the plain function is preferred over the template, giving true. Other defaults,
// such as nullptr or "standard", reach the template and give false.
constexpr bool is_required(Required) { return true; }
template <class V>
constexpr bool is_required(const V&) { return false; }

template <class R>
std::optional<R> validate_in(Json& value, Validation& v) {
  // record_table is found through R, the argument of Tag, so it must be declared in the record's
  // own namespace.
  const Table<R>& table = record_table(Tag<R>{});
  if (!value.is_object()) {
    fail_not_object(v, table.name, value);
    return std::nullopt;
  }
  // Members start from their declared defaults, and an absent optional key simply leaves its
  // member alone.
  R out{};
  bool ok = true;
  // Following the table and not the body makes failures come out in declaration order, whatever
  // order the keys were sent in.
  for (const auto& field : table.fields) {
    auto it = value.find(field.key);
    // Entered before the lookup so that a missing field is reported under its own key. A key
    // present with null is not missing: it goes to take, which refuses it for kinds such as Text.
    v.enter(Json(field.key));
    if (it == value.end()) {
      if (field.required) {
        v.missing();
        ok = false;
      }
    } else if (!field.take(out, *it, v, field.length)) {
      ok = false;
    }
    v.leave();
  }
  // One bad field discards the record, but only after the remaining fields have been checked.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace morvat::models::detail

namespace morvat::models {

template <class R>
std::optional<R> validate(Json value, Json& errors, const Limits& limits, const Json& loc) {
  // v refers to errors and limits but lives only for this call, so nothing is kept between
  // validations.
  detail::Validation v(errors, limits, loc);
  return detail::validate_in<R>(value, v);
}

template <class R>
std::optional<std::vector<R>> validate_list(Json value, Json& errors, const Limits& limits,
                                            const Json& loc) {
  detail::Validation v(errors, limits, loc);
  std::vector<R> out;
  // All or nothing: one bad element loses the whole list, while an empty array gives an empty
  // vector.
  if (!detail::take_list(out, value, v)) return std::nullopt;
  return out;
}

template <class R>
Json to_json(const R& record) {
  const detail::Table<R>& table = record_table(detail::Tag<R>{});
  Json out = Json::object();
  // Uses the key from the table, so a member default_ is written as "default" and reads back under
  // the same name.
  for (const auto& field : table.fields) out[std::string(field.key)] = field.emit(record);
  return out;
}

}  // namespace morvat::models

// One table entry per field.
#define MORVAT_DETAIL_FIELD(member, K, dflt, ...)                                      \
  ::morvat::models::detail::make_field<&Rec::member, ::morvat::models::K>(             \
      #member, ::morvat::models::detail::is_required(dflt) __VA_OPT__(, ) __VA_ARGS__),

// Defines the table of record R and instantiates its functions. Use inside namespace
// morvat::models, in the .cpp file of the record's topic.
#define MORVAT_RECORD_DEFINE(R)                                                              \
  const ::morvat::models::detail::Table<R>& record_table(::morvat::models::detail::Tag<R>) { \
    using Rec = R;                                                                           \
    static const ::morvat::models::detail::Table<R> table{                                   \
        #R, {MORVAT_FIELDS_##R(MORVAT_DETAIL_FIELD)}};                                       \
    return table;                                                                            \
  }                                                                                          \
  template std::optional<R> validate<R>(Json, Json&, const Limits&, const Json&);            \
  template std::optional<std::vector<R>> validate_list<R>(Json, Json&, const Limits&,        \
                                                          const Json&);                      \
  template Json to_json<R>(const R&);
