// The readable text of 422 replies.
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/validation_reply.hpp"

namespace morvat::models {
namespace {

// The end shared by the too-long texts that state a bound. It begins with the word for characters
// that follows the number, so the row without a bound cannot use it and spells its sentence out.
constexpr const char* kTooLongTail = "个字符。请拆分为多个提示词节点，或先用 LLM 节点压缩后再生成。";

// Feeds failure lists as JSON straight to friendly_validation_error, without running a validator,
// so kinds such as value_error.max_length can be tried too.
TEST(FriendlyValidationError, LinesByRule) {
  struct Case {
    const char* what;
    const char* items;
    // A std::string, because several rows join a lead with a number to kTooLongTail.
    std::string text;
  };
  // Too long is recognised by the kind or by "at most" in the message. The bound is limit_value
  // unless that is 0, then max_length: 0 and 7 give 7. The name comes from the last part of loc
  // that is not "body", with a Chinese label for prompt, message and system_prompt;
  // ["body","config","body"] gives config.
  const Case table[] = {
      {"a prompt over its maximum names the label and the bound",
       R"([{"type":"string_too_long","loc":["body","prompt"],
            "msg":"String should have at most 20000 characters","ctx":{"max_length":20000}}])",
       std::string("提示词过长：当前内容超过后端上限 20000 ") + kTooLongTail},
      {"a kind with max_length is too long without the words",
       R"([{"type":"value_error.max_length","loc":["body","message"],"msg":"too big",
            "ctx":{"limit_value":100}}])",
       std::string("文本过长：当前内容超过后端上限 100 ") + kTooLongTail},
      {"a limit_value of zero gives way to max_length",
       R"([{"type":"string_too_long","loc":["body","system_prompt"],"msg":"at most",
            "ctx":{"limit_value":0,"max_length":7}}])",
       std::string("系统提示词过长：当前内容超过后端上限 7 ") + kTooLongTail},
      {"a too-long failure without a bound",
       R"([{"type":"x","loc":["body","prompt"],"msg":"should have at most a few"}])",
       "提示词过长：当前内容超过后端上限。请拆分为多个提示词节点，或先用 LLM 节点压缩后再生成。"},
      {"a min_length kind reads as empty",
       R"([{"type":"value_error.min_length","loc":["body","message"],"msg":"x",
            "ctx":{"min_length":1}}])",
       "文本不能为空。"},
      {"a too-short text of this validator is worded by its message",
       R"([{"type":"string_too_short","loc":["body","prompt"],
            "msg":"String should have at least 1 character","ctx":{"min_length":1}}])",
       "提示词格式不正确：String should have at least 1 character"},
      {"a field without a label keeps its name",
       R"([{"type":"string_type","loc":["body","model"],"msg":"Input should be a valid string"}])",
       "model格式不正确：Input should be a valid string"},
      {"a member inside a list item is named by the member",
       R"([{"type":"string_type","loc":["body","reference_images",0,"url"],"msg":"m"}])",
       "url格式不正确：m"},
      {"a failure of the body as a whole",
       R"([{"type":"model_type","loc":["body"],"msg":"Input should be a valid dictionary"}])",
       "请求参数格式不正确：Input should be a valid dictionary"},
      {"a query parameter",
       R"([{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer"}])",
       "limit格式不正确：Input should be a valid integer"},
      {"invalid JSON is named by its position",
       R"([{"type":"json_invalid","loc":["body",12],"msg":"JSON decode error"}])",
       "12格式不正确：JSON decode error"},
      {"\"body\" is dropped wherever it stands",
       R"([{"type":"string_type","loc":["body","config","body"],"msg":"m"}])",
       "config格式不正确：m"},
      {"missing members and a missing message",
       R"([{"loc":["body","prompt"],"type":"missing","msg":"Field required"},{}])",
       "提示词格式不正确：Field required\n请求参数格式不正确："},
      {"no failures", "[]", "请求参数不正确。"},
      {"no list at all", "null", "请求参数不正确。"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    // Compares the full reply, including the line break between two failures and its absence after
    // the last. An empty object still yields a line, with the general name and no message.
    EXPECT_EQ(friendly_validation_error(json::parse(c.items)), c.text);
  }
}

}  // namespace
}  // namespace morvat::models
