#include "models/validation_reply.hpp"

#include <string>
#include <string_view>

#include "core/prompts.hpp"
#include "core/tables.hpp"
#include "core/value.hpp"

namespace morvat::models {

namespace {

// The text of a member, empty when it is missing or empty.
std::string text_of(const Json& object, std::string_view key) {
  const Json* v = value::get(object, key);
  return v && value::truthy(*v) ? value::text_form(*v) : std::string();
}

std::string line_for(const Json& item) {
  // The field: the last location item other than "body", wherever "body" stands.
  std::string field;
  if (const Json* loc = value::get(item, "loc"); loc && loc->is_array()) {
    for (const Json& part : *loc) {
      if (part.is_string() && part.get_ref<const std::string&>() == "body") continue;
      field = value::text_form(part);
    }
  }
  std::string label = field.empty() ? std::string("请求参数")
                                    : std::string(tables::lookup(prompts::FIELD_LABELS, field)
                                                      .value_or(std::string_view(field)));

  // value::get finds nothing in a ctx that is not an object (null when missing).
  const Json* ctx_found = value::get(item, "ctx");
  const Json ctx_missing;
  const Json& ctx = ctx_found ? *ctx_found : ctx_missing;
  const Json* limit = nullptr;
  for (std::string_view key : {"limit_value", "max_length"}) {
    const Json* v = value::get(ctx, key);
    if (v && value::truthy(*v)) {
      limit = v;
      break;
    }
  }
  if (!limit) {
    const Json* v = value::get(ctx, "min_length");
    if (v && !v->is_null()) limit = v;
  }

  const std::string kind = text_of(item, "type");
  const std::string msg = text_of(item, "msg");
  if (kind.find("max_length") != std::string::npos || msg.find("at most") != std::string::npos) {
    if (!limit) {
      // A too-long failure that names no bound: say so without a number.
      return label + "过长：当前内容超过后端上限。请拆分为多个提示词节点，或先用 LLM 节点压缩后再生成。";
    }
    return label + "过长：当前内容超过后端上限 " + value::text_form(*limit) +
           " 个字符。请拆分为多个提示词节点，或先用 LLM 节点压缩后再生成。";
  }
  if (kind.find("min_length") != std::string::npos) return label + "不能为空。";
  return label + "格式不正确：" + msg;
}

}  // namespace

std::string friendly_validation_error(const Json& items) {
  std::string out;
  if (items.is_array()) {
    for (const Json& item : items) {
      if (!out.empty()) out += '\n';
      out += line_for(item);
    }
  }
  return out.empty() ? std::string("请求参数不正确。") : out;
}

}  // namespace morvat::models
