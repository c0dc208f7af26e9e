// Scalar and container rules of request validation. The coercions are the lax ones the web front
// end relies on: whole numbers from integral floats and numeric strings, booleans from 0/1 and
// from a few words, numbers from numeric strings; text is never made from another type.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "models/schema_impl.hpp"

namespace morvat::models::detail {

// Both references are kept, so the caller's array and limits must outlive this object. path_
// starts as a copy of loc; a loc that is not an array leaves it empty.
Validation::Validation(Json& errors, const Limits& limits, const Json& loc)
    : errors_(errors), limits_(limits) {
  // Failures already in the array are kept, so several validations can collect into one. Any other
  // value in the caller's variable is replaced by an empty array.
  if (!errors_.is_array()) errors_ = Json::array();
  if (loc.is_array()) path_.assign(loc.begin(), loc.end());
}

// Writes path_ as it stands now, so the key or position at fault must be entered before the call.
// The "input" key is written even when null, while a null ctx leaves "ctx" out.
void Validation::fail(std::string_view type, std::string msg, Json input, Json ctx) {
  Json item = Json::object();
  item["type"] = std::string(type);
  item["loc"] = Json(path_);
  item["msg"] = std::move(msg);
  item["input"] = std::move(input);
  if (!ctx.is_null()) item["ctx"] = std::move(ctx);
  errors_.push_back(std::move(item));
}

void Validation::missing() { fail("missing", "Field required", nullptr); }

// Drops one underscore at most: "default_" gives "default", "a__" gives "a_", and a lone "_"
// stays. The result points into the caller's characters, so those must outlive it.
std::string_view key_of(std::string_view member) {
  if (member.size() > 1 && member.back() == '_') member.remove_suffix(1);
  return member;
}

// Leaves value moved from, so the caller must not read it afterwards; name is copied into both the
// message and the ctx.
void fail_not_object(Validation& v, std::string_view name, Json& value) {
  v.fail("model_type", "Input should be a valid dictionary or instance of " + std::string(name),
         std::move(value), Json{{"class_name", std::string(name)}});
}

void fail_not_list(Validation& v, Json& value) {
  v.fail("list_type", "Input should be a valid list", std::move(value));
}

namespace {

std::string characters(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " character" : " characters");
}

// Length in code points, counted only when the byte size cannot settle the bound by itself (a
// code point is 1 to 4 bytes): large data URLs in unbounded fields are never scanned, and a
// bounded one only once.
bool check_length(const std::string& s, Json& value, Validation& v, const LengthRule& rule) {
  if (!rule.min && !rule.max) return true;
  const std::size_t bytes = s.size();
  std::optional<std::size_t> counted;
  auto count = [&] {
    if (!counted) counted = text::cp_length(s);
    return *counted;
  };
  if (rule.min) {
    const std::size_t min = rule.min->resolve(v.limits());
    // With min 2, a 1-byte text fails at once and an 8-byte text passes at once, since 8 / 4 = 2.
    // A 3-byte text is counted, as it may be one character or three.
    if (bytes < min || (bytes / 4 < min && count() < min)) {
      // s refers into value, so neither s nor count() may be used after this move. Returning here
      // keeps to that, and a text reports one length failure at most.
      v.fail("string_too_short", "String should have at least " + characters(min),
             std::move(value), Json{{"min_length", min}});
      return false;
    }
  }
  if (rule.max) {
    const std::size_t max = rule.max->resolve(v.limits());
    // With max 4, a 4-byte text passes uncounted, while 6 bytes holding two 3-byte characters are
    // counted as 2 and pass too.
    if (bytes > max && count() > max) {
      v.fail("string_too_long", "String should have at most " + characters(max),
             std::move(value), Json{{"max_length", max}});
      return false;
    }
  }
  return true;
}

// The false result lets a caller report and reject in one return statement.
bool out_of_range(Json& value, Validation& v) {
  v.fail("int_out_of_range", "Input should be a whole number within the 64-bit range",
         std::move(value));
  return false;
}

// An optional sign, then digits with "_" between them: a whole number too large to hold.
bool looks_whole(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

bool take(Text, std::string& out, Json& value, Validation& v, const LengthRule& rule) {
  if (!value.is_string()) {
    v.fail("string_type", "Input should be a valid string", std::move(value));
    return false;
  }
  auto& s = value.get_ref<std::string&>();
  // The text is moved out only after this check, because a failure has to hand the whole text back
  // as its input.
  if (!check_length(s, value, v, rule)) return false;
  out = std::move(s);
  return true;
}

bool take(Int, std::int64_t& out, Json& value, Validation& v, const LengthRule&) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      out = value.get<std::int64_t>();
      return true;
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // The parser may hold a non-negative number as unsigned, so the upper half has to be refused
      // here: 9223372036854775807 fits, 9223372036854775808 does not.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return out_of_range(value, v);
      }
      out = static_cast<std::int64_t>(u);
      return true;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Must come before the fraction test: NaN differs from its own truncation and would be
      // reported as having a fractional part.
      if (!std::isfinite(d)) {
        v.fail("finite_number", "Input should be a finite number", std::move(value));
        return false;
      }
      if (d != std::trunc(d)) {
        v.fail("int_from_float",
               "Input should be a valid integer, got a number with a fractional part",
               std::move(value));
        return false;
      }
      // 2^63 is the first float past the range; -2^63 itself fits.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return out_of_range(value, v);
      }
      // The conversion is defined only for values the target can hold, so it must stay behind the
      // finite and range checks above.
      out = static_cast<std::int64_t>(d);
      return true;
    }
    case Json::value_t::string: {
      // Only the view is trimmed; value keeps its blanks, so a failure reports the string as it
      // was sent.
      std::string_view s = text::trim(value.get_ref<const std::string&>());
      // "12.0" and "12." count as 12, as the front end may send a formatted whole number.
      if (auto dot = s.find('.'); dot != std::string_view::npos && dot > 0 &&
                                  s.find_first_not_of('0', dot + 1) == std::string_view::npos) {
        // "12.50" is not cut, since a 5 follows the point, and goes on to fail as a whole. ".0" is
        // not cut either, because there must be something before the point.
        s = s.substr(0, dot);
      }
      if (auto n = num::parse_int(s)) {
        out = *n;
        return true;
      }
      // Reached only when parsing failed, to choose between two reports: "99999999999999999999" is
      // out of range, while "12abc" could not be parsed.
      if (looks_whole(s)) return out_of_range(value, v);
      v.fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer",
             std::move(value));
      return false;
    }
    default:
      // A whole number too big for the JSON number types lands in this branch, so it is told apart
      // from a wrong type before int_type is reported.
      if (json::big_integer_text(value)) return out_of_range(value, v);
      v.fail("int_type", "Input should be a valid integer", std::move(value));
      return false;
  }
}

// Leaving the switch by break means the value was a number but not a finite one, which the shared
// failure at the end reports. Other failures return from inside the switch. Integers beyond 2^53
// may be rounded to the nearest double.
bool take(Number, double& out, Json& value, Validation& v, const LengthRule&) {
  switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) break;
      out = d;
      return true;
    }
    case Json::value_t::string: {
      auto d = num::parse_float(value.get_ref<const std::string&>());
      if (!d) {
        v.fail("float_parsing", "Input should be a valid number, unable to parse string as a number",
               std::move(value));
        return false;
      }
      // "nan" and "inf" read as numbers but could not be written back as JSON.
      if (!std::isfinite(*d)) break;
      out = *d;
      return true;
    }
    default:
      if (auto digits = json::big_integer_text(value)) {
        // The nearest double, as the reference converts a whole number to a float.
        if (auto d = num::parse_float(*digits); d && std::isfinite(*d)) {
          out = *d;
          return true;
        }
        // The digits give no finite double, so this ends as finite_number and not as float_type.
        break;
      }
      v.fail("float_type", "Input should be a valid number", std::move(value));
      return false;
  }
  v.fail("finite_number", "Input should be a finite number", std::move(value));
  return false;
}

// Values of a usable type but the wrong content, such as 2 or "maybe", break out to bool_parsing
// at the end. Null, arrays and objects get bool_type.
bool take(Bool, bool& out, Json& value, Validation& v, const LengthRule&) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out = value.get<bool>();
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Reading every number as a double lets one test serve all three number types, so 1 and 1.0
      // are both true, while 0.5 is refused.
      if (d == 0 || d == 1) {
        out = d == 1;
        return true;
      }
      break;
    }
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      // The string is compared without trimming, unlike the one for Int.
      for (std::string_view word : {"true", "yes", "on", "1"}) {
        if (text::iequals_ascii(s, word)) {
          out = true;
          return true;
        }
      }
      for (std::string_view word : {"false", "no", "off", "0"}) {
        if (text::iequals_ascii(s, word)) {
          out = false;
          return true;
        }
      }
      break;
    }
    default:
      if (json::big_integer_text(value)) break;  // a whole number, but not 0 or 1
      v.fail("bool_type", "Input should be a valid boolean", std::move(value));
      return false;
  }
  v.fail("bool_parsing", "Input should be a valid boolean, unable to interpret input",
         std::move(value));
  return false;
}

// Cannot fail: null is taken as a value like the others, and no length rule applies.
bool take(Any, Json& out, Json& value, Validation&, const LengthRule&) {
  out = std::move(value);
  return true;
}

// The length rule bounds each string, not the number of elements. An empty array is accepted.
bool take(TextList, std::vector<std::string>& out, Json& value, Validation& v,
          const LengthRule& rule) {
  if (!value.is_array()) {
    fail_not_list(v, value);
    return false;
  }
  bool ok = true;
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string item;
    // The position is entered before the element is taken, so a bad third element is reported at
    // [..., 2]. The leave() below runs on success and failure alike, or later locations would be
    // wrong.
    v.enter(Json(i));
    if (take(Text{}, item, value[i], v, rule)) {
      out.push_back(std::move(item));
    } else {
      // The loop goes on so that each bad element gets its own failure. out then holds only the
      // good ones, and the false result tells the caller to discard it.
      ok = false;
    }
    v.leave();
  }
  return ok;
}

bool take(ObjectList, std::vector<Json>& out, Json& value, Validation& v, const LengthRule&) {
  if (!value.is_array()) {
    fail_not_list(v, value);
    return false;
  }
  bool ok = true;
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    Json& item = value[i];
    // Only the element's type is checked; its keys and values pass through as they came.
    if (item.is_object()) {
      out.push_back(std::move(item));
    } else {
      v.enter(Json(i));
      v.fail("dict_type", "Input should be a valid dictionary", std::move(item));
      v.leave();
      ok = false;
    }
  }
  return ok;
}

bool take(Object, Json& out, Json& value, Validation& v, const LengthRule&) {
  if (!value.is_object()) {
    v.fail("dict_type", "Input should be a valid dictionary", std::move(value));
    return false;
  }
  out = std::move(value);
  return true;
}

// Checks the values in place and moves the object over in one piece at the end, so out keeps its
// former value on failure.
bool take(TextMap, Json& out, Json& value, Validation& v, const LengthRule&) {
  if (!value.is_object()) {
    v.fail("dict_type", "Input should be a valid dictionary", std::move(value));
    return false;
  }
  bool ok = true;
  for (auto& [key, item] : value.items()) {
    if (item.is_string()) continue;
    v.enter(Json(key));
    // This empties the entry inside value, which does no harm because value is not handed on once
    // ok is false.
    v.fail("string_type", "Input should be a valid string", std::move(item));
    v.leave();
    ok = false;
  }
  if (ok) out = std::move(value);
  return ok;
}

// The emit overloads copy from a const record, so it can be written more than once. The tag picks
// the overload, as Any, Object and TextMap share one C++ type.
Json emit(Text, const std::string& in) { return in; }
Json emit(Int, std::int64_t in) { return in; }
Json emit(Number, double in) { return in; }
Json emit(Bool, bool in) { return in; }
Json emit(Any, const Json& in) { return in; }
Json emit(TextList, const std::vector<std::string>& in) { return Json(in); }
Json emit(ObjectList, const std::vector<Json>& in) { return Json(in); }
Json emit(Object, const Json& in) { return in; }
Json emit(TextMap, const Json& in) { return in; }

}  // namespace morvat::models::detail
