#pragma once
// Request records: plain typed structs of fields with defaults, validated from JSON bodies.
//
// Each record is declared once, as a list of fields in declaration order:
//
//   #define MORVAT_FIELDS_Example(X)
//     X(prompt, Text, Required{}, min_len(1), max_len(&Limits::llm_message_max_length))
//     X(seed, Nullable<Int>, nullptr)
//     X(items, RecordList<Item>, Empty{})
//   (each line but the last ending in a backslash)
//   MORVAT_RECORD(Example)
//
// That list gives the C++ struct (same member names and order, defaults as initialisers) and, in
// the record's .cpp file (MORVAT_RECORD_DEFINE(Example)), the table that validation and
// `to_json` walk. The member name is the JSON key, letter case included; a trailing "_" is
// dropped from the key so that a C++ keyword can be a field (`default_` is "default").
//
// Kinds (the second column), with what each takes besides its own JSON type (the lax rules the
// web front end relies on):
//   Text            a string (never from a number)   std::string
//   Int             a whole number, 64-bit; also an  std::int64_t
//                   integral float and a numeric
//                   string ("42", " 7 ", "12.0")
//   Number          any number, kept as a float;     double
//                   also a numeric string (not
//                   "nan" or "inf")
//   Bool            true or false; also 0 and 1,     bool
//                   and "true"/"false", "yes"/"no",
//                   "on"/"off", "1"/"0" in any case
//   Any             any JSON value, null included    Json
//   TextList        array of strings                 std::vector<std::string>
//   ObjectList      array of JSON objects            std::vector<Json>
//   Object          JSON object, any values          Json (an object)
//   TextMap         JSON object of string values     Json (an object)
//   Record<R>       object validated as R            R
//   RecordList<R>   array of objects, each an R      std::vector<R>
//   Nullable<K>     K, or null (held as none)        std::optional<K's type>
//
// Defaults (the third column): a literal, `nullptr` for none, `Empty{}` for an empty container,
// or `Required{}` for a field that must be present. Options: `min_len(n)` and `max_len(n)` or
// `max_len(&Limits::member)` bound a text's length in code points, both ends inclusive.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/settings.hpp"

namespace morvat::models {

// Default markers.
struct Required {};
struct Empty {};

// Kinds of field (see the table above).
struct Text { using type = std::string; };
struct Int { using type = std::int64_t; };
struct Number { using type = double; };
struct Bool { using type = bool; };
struct Any { using type = Json; };
struct TextList { using type = std::vector<std::string>; };
struct ObjectList { using type = std::vector<Json>; };
struct Object {
  using type = Json;
  static Json empty() { return Json::object(); }
};
struct TextMap {
  using type = Json;
  static Json empty() { return Json::object(); }
};
template <class R> struct Record { using type = R; };
template <class R> struct RecordList { using type = std::vector<R>; };
template <class K> struct Nullable { using type = std::optional<typename K::type>; };

// A length bound: a constant, or a member of Limits read when validating.
struct Bound {
  std::size_t value = 0;
  std::size_t Limits::*setting = nullptr;
  std::size_t resolve(const Limits& limits) const { return setting ? limits.*setting : value; }
};
struct MinLen { Bound bound; };
struct MaxLen { Bound bound; };
constexpr MinLen min_len(std::size_t n) { return {Bound{n, nullptr}}; }
constexpr MaxLen max_len(std::size_t n) { return {Bound{n, nullptr}}; }
constexpr MaxLen max_len(std::size_t Limits::*setting) { return {Bound{0, setting}}; }

namespace detail {
template <class R> struct Tag {};
template <class R> struct Table;  // schema_impl.hpp

// The initial value of a member from its default column.
template <class K, class V>
typename K::type initial(V&& v) {
  using T = typename K::type;
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, Required>) {
    return T{};
  } else if constexpr (std::is_same_v<D, Empty>) {
    if constexpr (requires { K::empty(); }) return K::empty();
    else return T{};
  } else if constexpr (std::is_null_pointer_v<D>) {
    return T{};  // none for Nullable<...>, null for Any
  } else {
    return T(std::forward<V>(v));
  }
}
}  // namespace detail

// Validates `value` as record R. Fills defaults, drops keys R does not declare, and appends one
// item {type, loc, msg, input[, ctx]} to the array `errors` per failure (every failure, not only
// the first); loc is `loc` followed by keys and list positions. Strings are moved out of `value`,
// so pass an rvalue to avoid copying large bodies. Returns nullopt when anything failed.
template <class R>
std::optional<R> validate(Json value, Json& errors, const Limits& limits,
                          const Json& loc = Json::array({"body"}));

// Validates a JSON array whose every element is an R; failures at loc + [position, ...].
template <class R>
std::optional<std::vector<R>> validate_list(Json value, Json& errors, const Limits& limits,
                                            const Json& loc = Json::array({"body"}));

// The record as a JSON object: every field in declaration order, defaults included, nested
// records as objects, Number as a float (1 is written 1.0), none as null.
template <class R>
Json to_json(const R& record);

// The callable the HTTP binder takes: validates one body (or one list element) as R.
template <class R>
using Validator = std::function<std::optional<R>(Json value, Json& errors)>;

template <class R>
Validator<R> validator(const Limits& limits) {
  return [limits](Json value, Json& errors) { return validate<R>(std::move(value), errors, limits); };
}

}  // namespace morvat::models

// One member declaration per field: `type name = default;`.
#define MORVAT_DETAIL_MEMBER(member, K, dflt, ...) \
  ::morvat::models::K::type member = ::morvat::models::detail::initial<::morvat::models::K>(dflt);

// Declares struct R from MORVAT_FIELDS_R, and the accessor of its table (defined by
// MORVAT_RECORD_DEFINE in the record's .cpp). Use inside namespace morvat::models.
#define MORVAT_RECORD(R)                                                                    \
  struct R {                                                                                \
    MORVAT_FIELDS_##R(MORVAT_DETAIL_MEMBER)                                                 \
  };                                                                                        \
  const ::morvat::models::detail::Table<R>& record_table(::morvat::models::detail::Tag<R>);
