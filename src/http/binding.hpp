#pragma once
// Binding request values to a handler's parameters. A handler calls the binder in the order
// path, query, header, body; every failure is collected, and finish() throws them together.
//
//   Binder b(req);
//   std::string id = b.path("canvas_id");
//   int64_t limit = b.query_int("limit", 60);
//   std::string uid = b.header("x_user_id", "");
//   auto body = b.body<SaveRequest>(models::validator<SaveRequest>());
//   b.finish();   // throws ValidationError (answered 422) when anything failed
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

namespace morvat::http {

// Failures of one request, answered 422 {"detail": text, "errors": items without "input"}.
// Each item: {"type", "loc", "msg", "input", "ctx"?}.
class ValidationError : public std::exception {
 public:
  explicit ValidationError(Json items) : items_(std::move(items)) {}
  const Json& items() const noexcept { return items_; }
  const char* what() const noexcept override { return "request validation failed"; }

 private:
  Json items_;
};

// A validator turns a JSON value into a record, appending failure items (loc starting with
// "body") to `errors`; it returns nullopt when the value cannot be used. It takes the value
// over, so the strings of a large body are moved into the record, not copied.
template <class T>
using Validator = std::function<std::optional<T>(Json value, Json& errors)>;

// One failure item.
Json failure_item(std::string type, Json loc, std::string msg, Json input, Json ctx = nullptr);

class Binder {
 public:
  explicit Binder(const Request& request) : req_(request) {}

  // Path parameter text ({name} or {name:path}).
  std::string path(std::string_view name);

  // Query entries: the last occurrence counts; an empty entry is empty text, not absent.
  std::string query_str(std::string_view name);                        // required
  std::string query_str(std::string_view name, std::string fallback);
  std::optional<std::string> query_opt(std::string_view name);         // absent -> nullopt
  // A whole decimal number, optionally signed; beyond the 64-bit range it binds as the nearest
  // 64-bit value.
  std::int64_t query_int(std::string_view name);
  std::int64_t query_int(std::string_view name, std::int64_t fallback);
  std::optional<std::int64_t> query_int_opt(std::string_view name);
  double query_float(std::string_view name);
  double query_float(std::string_view name, double fallback);
  std::optional<double> query_float_opt(std::string_view name);
  bool query_bool(std::string_view name);
  bool query_bool(std::string_view name, bool fallback);
  std::optional<bool> query_bool_opt(std::string_view name);

  // Header whose name is `name` with "_" replaced by "-", in any letter case.
  std::string header(std::string_view name);                           // required
  std::string header(std::string_view name, std::string fallback);
  std::optional<std::string> header_opt(std::string_view name);

  // The whole JSON body validated into a record; "missing" at ["body"] when the body is empty.
  template <class T>
  std::optional<T> body(const Validator<T>& validate) {
    auto value = json_body(false);
    if (!value) return std::nullopt;
    return run_validator(validate, std::move(*value));
  }
  // The same, but an empty body gives nullopt without a failure.
  template <class T>
  std::optional<T> optional_body(const Validator<T>& validate) {
    auto value = json_body(true);
    if (!value) return std::nullopt;
    return run_validator(validate, std::move(*value));
  }
  // Any JSON object, unchanged; anything else fails at ["body"]. Empty Json object on failure.
  Json body_object();
  std::optional<Json> optional_body_object();
  // A JSON array of records; the validator sees each element with loc ["body", i, ...].
  template <class T>
  std::vector<T> body_list(const Validator<T>& validate) {
    std::vector<T> out;
    auto value = json_body(false);
    if (!value) return out;
    if (!value->is_array()) {
      add(failure_item("list_type", Json::array({"body"}), "Input should be a valid list",
                       *value));
      return out;
    }
    for (std::size_t i = 0; i < value->size(); ++i) {
      Json errors = Json::array();
      auto item = validate(std::move((*value)[i]), errors);
      for (auto& e : errors) add(relocate(std::move(e), i));
      if (item) out.push_back(std::move(*item));
    }
    return out;
  }

  // Form bodies (multipart/form-data or urlencoded). Parts are looked up by name.
  std::vector<UploadedFile> files(std::string_view name);   // one or more, required
  std::optional<UploadedFile> file(std::string_view name);  // one, required
  std::string form(std::string_view name, std::string fallback);  // empty part = absent
  std::optional<std::string> form_opt(std::string_view name);

  // Records a failure item of the caller's own.
  void add(Json item) { errors_.push_back(std::move(item)); }
  bool failed() const noexcept { return !errors_.empty(); }
  const Json& errors() const noexcept { return errors_; }
  // Throws ValidationError when any failure was recorded.
  void finish();

 private:
  std::optional<Json> json_body(bool optional);
  const Form* form_body();
  template <class T>
  std::optional<T> run_validator(const Validator<T>& validate, Json value) {
    Json errors = Json::array();
    auto out = validate(std::move(value), errors);
    for (auto& e : errors) add(std::move(e));
    if (!errors.empty()) return std::nullopt;
    return out;
  }
  // Puts the list position after "body" in an element validator's loc.
  static Json relocate(Json item, std::size_t index);
  std::optional<std::string> query_raw(std::string_view name, bool required);

  const Request& req_;
  Json errors_ = Json::array();
};

}  // namespace morvat::http
