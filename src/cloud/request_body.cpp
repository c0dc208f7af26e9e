/*
 * Checks a front end request body and rebuilds it as compact JSON for forwarding, or answers with
 * a refusal. Each outcome is logged by path, sizes and member names, not by the members' values. A
 * second function describes the rebuilt body just before sending, adding a hash and a few short
 * capability words.
 */
#include "cloud/request_body.hpp"

#include <algorithm>
#include <vector>

#include "cloud/target.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::cloud {

namespace {

// Only names leave this function, which lets the log show a request's shape without its contents.
// Anything but an object gives an empty list.
Json sorted_names(const Json& object) {
  std::vector<std::string> names;
  if (object.is_object()) {
    for (const auto& item : object.items()) names.push_back(item.key());
  }
  // UTF-8 byte order is code point order.
  std::sort(names.begin(), names.end());
  return Json(names);
}

http::Response refusal(int status, const char* error, const char* code) {
  return http::Response::json(Json{{"error", error}, {"code", code}}, status);
}

// The parsed object, or nullopt for a body that is not UTF-8 JSON text (a byte-order mark and
// nesting past the depth cap included).
std::optional<Json> parse_body(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  try {
    return json::parse(body, {.reject_bom = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The capability word of one member, or "" when it does not qualify.
std::string capability_word(const Json* value) {
  if (value == nullptr || value::is_empty(*value) || value->is_object() || value->is_array())
    return "";
  const std::string word =
      text::upper(text::trim(value->is_string() ? value->get<std::string>() : value::text_form(*value)));
  // The narrow alphabet and length keep free text out of the log: " image_edit " becomes
  // "IMAGE_EDIT", while "image edit" gives "".
  if (word.empty() || text::cp_length(word) > 48) return "";
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return "";
  }
  return word;
}

}  // namespace

ProxyBody commercial_proxy_json_body(std::string_view path, std::string_view body,
                                     std::string_view content_type, ProxyLog& log) {
  const std::string normalized(normalized_cloud_path(path));
  const std::string type = text::lower(content_type);
  // Names are logged as an empty list, because a rejected body has no usable members.
  // json_parse_ok tells a body that parsed but is no object from one that failed earlier.
  const auto rejected = [&](const char* shown_type, bool parse_ok, const char* reason) {
    log.write("REQUEST_REJECTED", {{"path", normalized},
                                   {"content_type", shown_type},
                                   {"body_length", body.size()},
                                   {"json_parse_ok", parse_ok},
                                   {"field_names", Json::array()},
                                   {"reason", reason}});
  };

  // A prefix test on the lowered type, so "Application/JSON; charset=utf-8" is accepted.
  if (!text::starts_with(type, "application/json")) {
    rejected(type.empty() ? "(missing)" : type.c_str(), false, "CONTENT_TYPE_INVALID");
    return {std::nullopt, refusal(415, "商业请求必须使用 JSON 格式", "LOCAL_JSON_CONTENT_TYPE_INVALID"), {}};
  }
  std::optional<Json> parsed = parse_body(body);
  if (!parsed) {
    rejected(type.c_str(), false, "JSON_PARSE_FAILED");
    return {std::nullopt, refusal(400, "登录请求格式无效", "LOCAL_JSON_PARSE_FAILED"), {}};
  }
  if (!parsed->is_object()) {
    rejected(type.c_str(), true, "JSON_OBJECT_REQUIRED");
    return {std::nullopt, refusal(400, "商业请求格式无效", "LOCAL_JSON_OBJECT_REQUIRED"), {}};
  }
  // Taken before the device member may be erased, so both later records list what the front end
  // sent, not what is forwarded.
  const Json names = sorted_names(*parsed);
  if (normalized == "auth/login") {
    // A login with a malformed device goes on without it instead of being refused. The device
    // pointer is invalid after the erase and must not be used again.
    if (const Json* device = value::get(*parsed, "device"); device && !device->is_object()) {
      parsed->erase("device");
      log.write("DEVICE_FIELD_OMITTED", {{"path", normalized},
                                         {"content_type", type},
                                         {"body_length", body.size()},
                                         {"json_parse_ok", true},
                                         {"field_names", names},
                                         {"reason", "DEVICE_FIELD_NOT_OBJECT"}});
    }
  }
  // The body is written anew from the parsed value, so its length can differ: { "a": 1 } has 10
  // bytes, {"a":1} has 7. Must come after the erase and before the object is moved out below.
  std::string forward = json::dump_compact(*parsed);
  log.write("REQUEST_PARSED", {{"path", normalized},
                               {"content_type", type},
                               {"body_length", body.size()},
                               {"forwarded_body_length", forward.size()},
                               {"json_parse_ok", true},
                               {"field_names", names}});
  return {std::move(forward), std::nullopt, std::move(*parsed)};
}

// Expects forward to be the exact text to be sent and object its parsed form. The fixed flags for
// UTF-8, parsing and top-level type hold only for a body that came through
// commercial_proxy_json_body.
LogFields pre_send_fields(std::string_view normalized_path, const Json& object,
                          std::string_view forward) {
  LogFields fields = {{"path", normalized_path},
                      {"content_type", kForwardContentType},
                      {"content_length", std::to_string(forward.size())},
                      {"body_byte_length", forward.size()},
                      {"utf8_decode_success", true},
                      {"json_parse_ok", true},
                      {"top_level_type", "object"},
                      {"field_names", sorted_names(object)}};
  Json capabilities = Json::object();
  for (const char* key : {"feature", "capability", "task_type", "event_type", "skill", "video_type"}) {
    if (std::string word = capability_word(value::get(object, key)); !word.empty())
      capabilities[key] = word;
  }
  // The field is left out when no member gave a usable word.
  if (!capabilities.empty()) fields.emplace_back("capability_tokens", std::move(capabilities));
  // The hash lets a sent body be matched with a received one without logging its text.
  fields.emplace_back("body_sha256", crypto::sha256_hex(forward));
  fields.emplace_back("transfer_encoding", "not-set");
  return fields;
}

}  // namespace morvat::cloud
