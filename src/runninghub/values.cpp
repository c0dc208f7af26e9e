/*
 * Reads loosely typed JSON as text, member pointers or integers, with value::is_empty deciding
 * what counts as not set; the pointers lead into the object passed in and last no longer than it
 * does.
 */
#include "runninghub/values.hpp"

#include <cmath>
#include <limits>

#include "core/numbers.hpp"
#include "core/value.hpp"

namespace morvat::runninghub::detail {

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_array() || v.is_object()) return json::dump(v);
  return value::text_form(v);
}

std::string text_of(const Json* v) { return v == nullptr ? std::string() : text_of(*v); }

std::string text_if_set(const Json* v) { return value::is_empty(v) ? std::string() : text_of(*v); }

std::string member_text(const Json& obj, std::string_view key) { return text_if_set(value::get(obj, key)); }

const Json* first_set(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = value::get(obj, key);
    if (!value::is_empty(v)) return v;
  }
  return nullptr;
}

const Json* object_member(const Json& obj, std::string_view key) {
  const Json* v = value::get(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // is_number_integer() is true for unsigned values too, so they are tested first:
  // 9223372036854775808 gives nullopt instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bounds are -2^63, which fits, and 2^63, which does not, hence `<` on one side and `>=`
    // on the other. So -2.7 gives -2, while 1e19, NaN and infinity give nullopt.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return num::parse_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace morvat::runninghub::detail
