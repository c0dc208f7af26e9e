/*
 * Checks the helpers behind streamed chat: titles, references to earlier images, splitting one
 * prompt into parallel ones, and reading and writing stream chunks. The tests share no state, as
 * each builds its input from literals and compares whole results. Tables of cases print the
 * failing input, so a broken row can be found without a debugger.
 */
#include "helpers/chat_stream.hpp"

#include <gtest/gtest.h>

namespace morvat::helpers {
namespace {

Json J(const char* text) { return json::parse(text); }
using Texts = std::vector<std::string>;

TEST(DisplayTitle, CollapsesAndCuts) {
  EXPECT_EQ(display_title("  Sofa\n\tdesign   ideas "), "Sofa design ideas");
  EXPECT_EQ(display_title(Json(nullptr)), "新对话");
  EXPECT_EQ(display_title(""), "新对话");
  EXPECT_EQ(display_title(" \n\t "), "新对话");
  // The cut is at 24 characters, so 30 become 24.
  EXPECT_EQ(display_title(std::string(30, 'x')), std::string(24, 'x'));
  // The limit counts code points, not bytes, and applies after blanks are collapsed. Here 23
  // characters and one blank make 24, and the blank at the cut stays because nothing trims it
  // afterwards.
  EXPECT_EQ(display_title("一二三四五六七八九十一二三四五六七八九十一二三 四五"), "一二三四五六七八九十一二三四五六七八九十一二三 ");
}

TEST(LatestChatImageRefs, NewestFirstUpToTheLimit) {
  Json conv = J(R"({"messages": [
    {"image_url": "/a.png", "content": "first"},
    {"image_url": "/b.png", "content": ""},
    {"image_url": "/c.png", "content": "third"},
    {"content": "no image"}]})");
  // Without a limit only the newest image is returned. The last message has no image and is passed
  // over.
  EXPECT_EQ(latest_chat_image_refs(conv),
            J(R"([{"url": "/c.png", "name": "third", "role": "source"}])"));
  // "/b.png" has empty content, so a fixed label stands in for its name.
  EXPECT_EQ(latest_chat_image_refs(conv, 2),
            J(R"([{"url": "/c.png", "name": "third", "role": "source"},
                  {"url": "/b.png", "name": "上一张图片", "role": "source"}])"));
  EXPECT_EQ(latest_chat_image_refs(J(R"({})")), Json::array());
  EXPECT_EQ(latest_chat_image_refs(J(R"({"messages": ["text", 5]})"), 3), Json::array());
}

TEST(SplitParallelPrompts, OnePromptPerSubject) {
  struct Case {
    const char* prompt;
    long long count;
    Texts want;
  };
  // A split needs at least as many subjects as prompts asked for. Two subjects with count 3 repeat
  // the whole prompt three times, while three subjects with count 2 keep the first two. Counts of
  // 1 and below give one trimmed prompt.
  const Case cases[] = {
      {"生成两张猫和狗的海报", 2, {"猫的海报", "狗的海报"}},
      {"生成两张猫和狗的海报", 3, Texts(3, "生成两张猫和狗的海报")},
      {"猫、狗、兔子 壁纸", 2, {"猫的壁纸", "狗的壁纸"}},
      {"再画 2 幅 猫 + 狗，插画", 2, {"猫的插画", "狗的插画"}},
      {"一只猫的海报", 2, Texts(2, "一只猫的海报")},
      {"a cat and a dog", 2, Texts(2, "a cat and a dog")},
      {"画两张海报", 2, Texts(2, "画两张海报")},
      {"的海报", 2, Texts(2, "的海报")},
      {"海报", 2, Texts(2, "海报")},
      {"说明\n猫与狗的照片", 2, {"猫的照片", "狗的照片"}},
      {"猫和狗的照片\n谢谢", 2, Texts(2, "猫和狗的照片\n谢谢")},
      {"  猫和狗的海报  ", 1, {"猫和狗的海报"}},
      {"猫和狗的海报", 0, {"猫和狗的海报"}},
      {"猫和狗的海报", -1, {"猫和狗的海报"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_split_parallel_prompts(Json(c.prompt), c.count), c.want) << c.prompt << " x" << c.count;
  }
  EXPECT_EQ(chat_split_parallel_prompts(Json(nullptr), 1), Texts{""});
}

TEST(SplitParallelPrompts, WordsThatContainACommandCharacterStayWhole) {
  EXPECT_EQ(chat_split_parallel_prompts(Json("油画风格的猫和狗的海报"), 2),
            (Texts{"油画风格的猫的海报", "狗的海报"}));
  EXPECT_EQ(chat_split_parallel_prompts(Json("生成两张版画猫和狗的海报"), 2),
            (Texts{"版画猫的海报", "狗的海报"}));
}

TEST(SplitParallelPrompts, LongPromptsStayCheap) {
  std::string spaces(20000, ' ');
  std::string prompt = "猫" + spaces + "x";
  EXPECT_EQ(chat_split_parallel_prompts(Json(prompt), 2), Texts(2, prompt));
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "猫和 ";
  many += "狗的海报";
  // Repeated subjects are not merged: the first two are both 猫, so both prompts are equal.
  EXPECT_EQ(chat_split_parallel_prompts(Json(many), 2), (Texts{"猫的海报", "猫的海报"}));
}

TEST(TextDelta, ReadsTheFirstChoice) {
  struct Case {
    const char* chunk;
    const char* want;
  };
  // List parts are joined from "text" or "content", and the bare string "c" is skipped, giving
  // "ab".
  const Case cases[] = {
      {R"({"choices": [{"delta": {"content": "Hel"}}]})", "Hel"},
      {R"({"choices": []})", ""},
      {R"({})", ""},
      {R"({"choices": [{"delta": {}}]})", ""},
      {R"({"choices": [{"delta": {"content": null}}]})", ""},
      {R"({"choices": [{"delta": {"content": [{"text": "a"}, {"content": "b"}, "c", {"text": ""}]}}]})", "ab"},
      {R"({"choices": [{"delta": {"content": 5}}]})", "5"},
      {R"({"choices": [{"delta": {"content": " "}}, {"delta": {"content": "x"}}]})", " "},
      {R"({"choices": {"delta": {"content": "x"}}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_delta_from_chat_chunk(J(c.chunk)), c.want) << c.chunk;
}

TEST(SseEvent, SpacedSeparatorsAndUtf8Kept) {
  // "type" stays ahead of "content", so keys keep their given order and are not sorted.
  EXPECT_EQ(sse_event(J(R"({"type": "delta", "content": "你好"})")),
            "data: {\"type\": \"delta\", \"content\": \"你好\"}\n\n");
  // The newline must be escaped, because a blank line ends an event in the stream format.
  EXPECT_EQ(sse_event(Json{{"content", "a\nb"}, {"n", 1}}), "data: {\"content\": \"a\\nb\", \"n\": 1}\n\n");
  EXPECT_EQ(sse_event(J("[1, 2]")), "data: [1, 2]\n\n");
}

}  // namespace
}  // namespace morvat::helpers
