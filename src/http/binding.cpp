/*
 * Reads values out of a request by name and turns their text into strings, numbers, flags and JSON
 * documents. A lookup that fails adds an item with its location to the binder's one list and
 * returns a neutral value (empty text, zero, false, the fallback, nullopt), so the handler can go
 * on and one reply names every failure. Such values look like real ones, which is why finish() has
 * to run before the handler acts on them. JSON bodies all come through json_body() and form parts
 * through form_body(). The binder only refers to the request, which must outlive it.
 */
#include "http/binding.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json_paths.hpp"
#include "core/text.hpp"
#include "http/server.hpp"

namespace morvat::http {

namespace {

Json loc2(std::string_view where, std::string_view name) {
  return Json::array({std::string(where), std::string(name)});
}

Json missing(Json loc) {
  return failure_item("missing", std::move(loc), "Field required", nullptr);
}

// A whole decimal number, optionally signed. One beyond the 64-bit range is still a whole number:
// it binds as the nearest 64-bit value, so the routes' own limits clamp it.
std::optional<std::int64_t> parse_strict_int(std::string_view s) {
  // from_chars takes a leading '-' but no '+', so the plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checked before the range, because from_chars runs past all the digits even when they overflow:
  // 99999999999999999999 becomes the largest int64, while the same digits followed by "x" are
  // refused.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return s.front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<double> parse_strict_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Unlike a whole number, a value outside the range of double is refused and not clamped: "1e999"
  // gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view s) {
  std::string v = text::ascii_lower(s);
  if (v == "1" || v == "true" || v == "t" || v == "yes" || v == "y" || v == "on") return true;
  if (v == "0" || v == "false" || v == "f" || v == "no" || v == "n" || v == "off") return false;
  // Empty text ends here too, so "?flag=" is a failure and not false.
  return std::nullopt;
}

bool is_json_content_type(const std::string& type) {
  // Compared as it stands: a parameter such as "; charset=utf-8" would make this false, so `type`
  // must come without one.
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

std::string header_name(std::string_view name) {
  return text::replace_all(name, "_", "-");
}

}  // namespace

Json failure_item(std::string type, Json loc, std::string msg, Json input, Json ctx) {
  Json item = Json::object();
  item["type"] = std::move(type);
  item["loc"] = std::move(loc);
  item["msg"] = std::move(msg);
  item["input"] = std::move(input);
  // A null `ctx` leaves the key out of the item instead of storing null.
  if (!ctx.is_null()) item["ctx"] = std::move(ctx);
  return item;
}

std::string default_validation_text(const Json& items) {
  std::vector<std::string> lines;
  if (!items.is_array()) return "Invalid request";
  for (const auto& item : items) {
    // The loc ["body", 3, "name"] with "Field required" becomes the line "body.3.name: Field
    // required"; list positions are numbers, hence the dump().
    std::vector<std::string> loc;
    if (auto it = item.find("loc"); it != item.end() && it->is_array())
      for (const auto& part : *it) loc.push_back(part.is_string() ? part.get<std::string>() : part.dump());
    std::string msg = item.value("msg", std::string("invalid"));
    lines.push_back(text::join(loc, ".") + ": " + msg);
  }
  return lines.empty() ? "Invalid request" : text::join(lines, "\n");
}

std::string Binder::path(std::string_view name) {
  for (const auto& [k, v] : req_.path_params)
    if (k == name) return v;
  add(missing(loc2("path", name)));
  return {};
}

std::optional<std::string> Binder::query_raw(std::string_view name, bool required) {
  if (const auto* v = req_.query_value(name)) return *v;
  if (required) add(missing(loc2("query", name)));
  return std::nullopt;
}

std::string Binder::query_str(std::string_view name) {
  return query_raw(name, true).value_or(std::string());
}
std::string Binder::query_str(std::string_view name, std::string fallback) {
  auto v = query_raw(name, false);
  return v ? std::move(*v) : std::move(fallback);
}
std::optional<std::string> Binder::query_opt(std::string_view name) {
  return query_raw(name, false);
}

// nullopt means absent or unreadable, and only the second leaves a failure behind.
std::optional<std::int64_t> Binder::query_int_opt(std::string_view name) {
  auto v = query_raw(name, false);
  if (!v) return std::nullopt;
  auto n = parse_strict_int(*v);
  if (!n)
    add(failure_item("int_parsing", loc2("query", name),
                     "Input should be a valid integer, unable to parse string as an integer", *v));
  return n;
}
std::int64_t Binder::query_int(std::string_view name) {
  // Presence is tested first because query_int_opt() returns nullopt without a failure for an
  // absent entry, which would then bind as 0 unnoticed. Unreadable text gets its item from that
  // call, so either case leaves exactly one.
  if (!req_.query_value(name)) {
    add(missing(loc2("query", name)));
    return 0;
  }
  return query_int_opt(name).value_or(0);
}
std::int64_t Binder::query_int(std::string_view name, std::int64_t fallback) {
  // The fallback is meant for an absent entry. With a fallback of 60, "?limit=abc" returns 60 as
  // well, but the recorded failure makes finish() throw; the empty "?limit=" fails the same way.
  if (!req_.query_value(name)) return fallback;
  return query_int_opt(name).value_or(fallback);
}

std::optional<double> Binder::query_float_opt(std::string_view name) {
  auto v = query_raw(name, false);
  if (!v) return std::nullopt;
  auto n = parse_strict_float(*v);
  if (!n)
    add(failure_item("float_parsing", loc2("query", name),
                     "Input should be a valid number, unable to parse string as a number", *v));
  return n;
}
double Binder::query_float(std::string_view name) {
  if (!req_.query_value(name)) {
    add(missing(loc2("query", name)));
    return 0;
  }
  return query_float_opt(name).value_or(0);
}
double Binder::query_float(std::string_view name, double fallback) {
  if (!req_.query_value(name)) return fallback;
  return query_float_opt(name).value_or(fallback);
}

std::optional<bool> Binder::query_bool_opt(std::string_view name) {
  auto v = query_raw(name, false);
  if (!v) return std::nullopt;
  auto b = parse_bool(*v);
  if (!b)
    add(failure_item("bool_parsing", loc2("query", name),
                     "Input should be a valid boolean, unable to interpret input", *v));
  return b;
}
bool Binder::query_bool(std::string_view name) {
  // As in query_int(), without this test an absent required flag would pass as false.
  if (!req_.query_value(name)) {
    add(missing(loc2("query", name)));
    return false;
  }
  return query_bool_opt(name).value_or(false);
}
bool Binder::query_bool(std::string_view name, bool fallback) {
  if (!req_.query_value(name)) return fallback;
  return query_bool_opt(name).value_or(fallback);
}

std::optional<std::string> Binder::header_opt(std::string_view name) {
  if (const auto* v = req_.headers.find(header_name(name))) return *v;
  return std::nullopt;
}
std::string Binder::header(std::string_view name) {
  auto v = header_opt(name);
  // The failure keeps the handler's spelling, ["header", "x_user_id"], although the lookup went by
  // "x-user-id".
  if (!v) add(missing(loc2("header", name)));
  return v.value_or(std::string());
}
std::string Binder::header(std::string_view name, std::string fallback) {
  auto v = header_opt(name);
  return v ? std::move(*v) : std::move(fallback);
}

// nullopt alone is no sign of failure: with `optional` set, an empty body gives it and records
// nothing. A body of `null` is a parsed value, so the object readers refuse it.
std::optional<Json> Binder::json_body(bool optional) {
  if (req_.body.empty()) {
    if (!optional) add(missing(Json::array({"body"})));
    return std::nullopt;
  }
  std::string type = req_.content_type();
  // A body sent without a content type is tried as JSON.
  if (!type.empty() && !is_json_content_type(type)) {
    // Not JSON: the raw text goes to validation, which refuses it for every body kind.
    return Json(text::sanitize_utf8(req_.body));
  }
  try {
    json::ParseOptions options;
    options.max_depth = 256;
    return json::parse_padded(req_.body, options);
  } catch (const json::ParseError& e) {
    // The loc ends with the position of the parse error, such as ["body", 17], where a validator's
    // loc would name a field.
    add(failure_item("json_invalid", Json::array({"body", e.position}), "JSON decode error",
                     Json::object(), Json{{"error", e.what()}}));
    return std::nullopt;
  }
}

Json Binder::body_object() {
  auto value = json_body(false);
  if (!value) return Json::object();
  // The refused value moves into the item as its input, and an empty object goes back so that the
  // handler can keep reading members until finish().
  if (!value->is_object()) {
    add(failure_item("dict_type", Json::array({"body"}), "Input should be a valid dictionary",
                     std::move(*value)));
    return Json::object();
  }
  return std::move(*value);
}

std::optional<Json> Binder::optional_body_object() {
  auto value = json_body(true);
  // An empty body and a refused one both come back as nullopt; failed() tells them apart when
  // nothing else has failed.
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    add(failure_item("dict_type", Json::array({"body"}), "Input should be a valid dictionary",
                     std::move(*value)));
    return std::nullopt;
  }
  return value;
}

// Gives an element's failure its place in the list: for element 3, both ["body", "name"] and
// ["name"] become ["body", 3, "name"], and an item without a loc array gets ["body", 3].
Json Binder::relocate(Json item, std::size_t index) {
  auto it = item.find("loc");
  if (it == item.end() || !it->is_array()) {
    item["loc"] = Json::array({"body", index});
    return item;
  }
  // Filled completely before it replaces the old loc, since `it` still points at the parts being
  // copied.
  Json loc = Json::array({"body", index});
  std::size_t start = (!it->empty() && (*it)[0] == "body") ? 1 : 0;
  for (std::size_t i = start; i < it->size(); ++i) loc.push_back((*it)[i]);
  *it = std::move(loc);
  return item;
}

const Form* Binder::form_body() { return &req_.multipart(); }

std::vector<UploadedFile> Binder::files(std::string_view name) {
  std::vector<UploadedFile> out;
  for (const auto* f : files_named(*form_body(), name)) out.push_back(*f);
  if (out.empty()) add(missing(loc2("body", name)));
  return out;
}

std::optional<UploadedFile> Binder::file(std::string_view name) {
  auto found = files_named(*form_body(), name);
  if (found.empty()) {
    add(missing(loc2("body", name)));
    return std::nullopt;
  }
  // Of several parts under one name the last counts, as with query entries.
  return *found.back();
}

// Records nothing for an absent or empty field, so a handler that requires one must add() its own
// failure.
std::optional<std::string> Binder::form_opt(std::string_view name) {
  const auto* field = find_field(*form_body(), name);
  if (!field || field->value.empty()) return std::nullopt;
  return field->value;
}

std::string Binder::form(std::string_view name, std::string fallback) {
  auto v = form_opt(name);
  return v ? std::move(*v) : std::move(fallback);
}

void Binder::finish() {
  // The list is moved into the exception, so after the throw errors() and failed() no longer tell
  // what went wrong.
  if (!errors_.empty()) throw ValidationError(std::move(errors_));
}

}  // namespace morvat::http
