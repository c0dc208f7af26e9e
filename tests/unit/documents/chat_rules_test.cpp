// The pure rules of chat: what a chat model sees of a stored message, the history window, the
// agent's reading of its router and its keyword heuristic, the image count, and the line splitter
// of streamed answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/locations.hpp"
#include "documents/chat_agent.hpp"
#include "documents/chat_messages.hpp"
#include "documents/chat_streaming.hpp"
#include "support/temp_dir.hpp"

namespace morvat::documents {
namespace {

namespace fs = std::filesystem;

// Feeds literal inputs to the chat functions and compares whole results, mostly through tables.
// Media gives the message tests what they need from disk, a picture and a text file in the input
// folder. The agent tests check the keyword heuristic by itself and then as the fallback when the
// router's answer is unusable. The splitter tests use a new splitter for each row, since an
// unfinished line is carried from one chunk to the next until finish is called.
struct Media {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  Media() {
    fs::create_directories(loc.output_input_dir);
    files::write_atomic(loc.output_input_dir / "a.png", "PNGBYTES");
    files::write_atomic(loc.output_input_dir / "notes.txt", "  读我  ");
  }
};

// Kind, mime and name stay empty in every call here, so picture or text must be told from the URL.
Json ref(std::string url, std::string kind = "") {
  return Json{{"url", std::move(url)}, {"name", ""}, {"role", ""}, {"kind", std::move(kind)}, {"mime", ""}};
}

TEST(UpstreamMessages, WhatTheModelSeesOfEachStoredMessage) {
  Media m;
  // The file's bytes are sent unchanged; PNGBYTES is no real picture, so this path must not depend
  // on decoding it.
  const std::string png = "data:image/png;base64," + base64::encode("PNGBYTES");
  // The attachment's name is empty, so it is taken from the file, and the file's text is trimmed.
  const std::string intro = "\n\n以下是用户上传附件的可读内容，请在回答时参考：\n\n附件：notes.txt\n读我";
  auto parts = [](std::string text, std::vector<std::string> urls) {
    Json out = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
    for (auto& u : urls) out.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", u}}}});
    return out;
  };
  // Six references become four image parts: the first four are taken, the missing file included,
  // and repeats are not merged.
  const Json six_images = Json::array({ref("/assets/input/a.png"), ref("/assets/input/missing.png"),
                                       ref("https://x.test/b.jpg"), ref("/assets/input/a.png"),
                                       ref("/assets/input/a.png"), ref("/assets/input/a.png")});
  // A user message keeps a plain string as content while its attachment list is empty. With
  // attachments it becomes a list of parts, even when the only file is missing and just the text
  // is left. Image messages are dropped for both roles, and an assistant's attachments are left
  // out.
  const struct {
    std::string name;
    Json record;
    Json expected;  // null: nothing
  } cases[] = {
      {"system", {{"role", "system"}, {"content", "s"}}, nullptr},
      {"other role", {{"role", "tool"}, {"content", "s"}}, nullptr},
      {"image reply", {{"role", "assistant"}, {"type", "image"}, {"content", "猫"}}, nullptr},
      {"user image", {{"role", "user"}, {"type", "image"}, {"content", "猫"}}, nullptr},
      {"assistant", {{"role", "assistant"}, {"content", "hi"}, {"attachments", Json::array({ref("/assets/input/a.png")})}},
       {{"role", "assistant"}, {"content", "hi"}}},
      {"plain user", {{"role", "user"}, {"content", "q"}, {"attachments", Json::array()}}, {{"role", "user"}, {"content", "q"}}},
      {"images only", {{"role", "user"}, {"content", "q"}, {"attachments", six_images}},
       // A local URL that names no file is passed on as it is (nothing to inline).
       {{"role", "user"}, {"content", parts("q", {png, "/assets/input/missing.png", "https://x.test/b.jpg", png})}}},
      {"text and image", {{"role", "user"}, {"content", "q"},
                          {"attachments", Json::array({ref("/assets/input/notes.txt"), ref("/assets/input/a.png")})}},
       {{"role", "user"}, {"content", parts("q" + intro, {png})}}},
      {"empty words", {{"role", "user"}, {"content", ""}, {"attachments", Json::array({ref("/assets/input/notes.txt")})}},
       {{"role", "user"}, {"content", parts(intro, {})}}},
      {"missing file", {{"role", "user"}, {"content", "q"}, {"attachments", Json::array({ref("/assets/input/none.txt")})}},
       {{"role", "user"}, {"content", parts("q", {})}}},
  };
  for (const auto& c : cases) {
    const auto got = upstream_message_from_record(m.loc, c.record);
    if (c.expected.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
}

TEST(UpstreamMessages, TheWindowCountsStoredMessagesAndNeverFallsBelowOne) {
  Json conv{{"messages", Json::array()}};
  for (int i = 0; i < 5; ++i) conv["messages"].push_back(Json{{"id", i}});
  EXPECT_EQ(history_window(conv, 3).size(), 3u);
  EXPECT_EQ(history_window(conv, 3)[0]["id"], 2);
  EXPECT_EQ(history_window(conv, 30).size(), 5u);
  // Zero and negative settings are raised to one, which leaves the newest message.
  for (int setting : {0, -4}) {
    ASSERT_EQ(history_window(conv, setting).size(), 1u);
    EXPECT_EQ(history_window(conv, setting)[0]["id"], 4);
  }
}

TEST(AgentDecision, Heuristic) {
  // An edit needs a picture, either a reference or a previous one; without it the first message
  // falls to chat. The message that asks both to generate and to modify is chat without a picture
  // and an edit with one. A picture alone does not turn a greeting into an edit.
  const struct {
    std::string message;
    std::size_t refs;
    bool previous;
    std::string action;
  } cases[] = {
      {"把这张图改成红色", 0, true, "edit_image"},
      {"把这张图改成红色", 0, false, "chat"},
      {"帮我生成一张海报", 0, false, "generate_image"},
      {"生成后再修改一下", 0, false, "chat"},
      {"生成后再修改一下", 1, false, "edit_image"},
      {"a new drawer", 0, false, "generate_image"},
      {"some photos", 0, false, "generate_image"},
      {"Change it", 0, true, "edit_image"},
      {"你好", 1, true, "chat"},
  };
  for (const auto& c : cases) {
    const Json d = heuristic_agent_decision(c.message, c.refs, c.previous);
    EXPECT_EQ(d["action"], c.action) << c.message;
    EXPECT_EQ(d["reply"], "");
  }
  EXPECT_EQ(heuristic_agent_decision("  画猫 ", 0, false)["prompt"], "  画猫 ");
}

TEST(AgentDecision, ReadingTheRouter) {
  // An object is read from a code fence or out of a list. Prose with two objects is not, so the
  // heuristic decides, and 画猫 gives generate_image despite the chat in the text. An edit with no
  // picture takes its action from the heuristic but keeps the router's prompt, p. A blank prompt
  // gives way to the untrimmed message, and the values 5 and true become the texts 5 and True.
  const struct {
    std::string raw;
    std::string message;
    std::size_t refs;
    bool previous;
    Json expected;
  } cases[] = {
      {"```json\n{\"action\":\"generate_image\",\"prompt\":\"猫\",\"reply\":\" ok \"}\n```", "画猫", 0, false,
       {{"action", "generate_image"}, {"prompt", "猫"}, {"reply", "ok"}}},
      {"sure: {\"action\":\"chat\"} and {\"x\":1}", "画猫", 0, false,
       {{"action", "generate_image"}, {"prompt", "画猫"}, {"reply", ""}}},
      {"", "你好", 0, false, {{"action", "chat"}, {"prompt", "你好"}, {"reply", ""}}},
      {"[1, 2]", "画猫", 0, false, {{"action", "generate_image"}, {"prompt", "画猫"}, {"reply", ""}}},
      {"[{\"action\":\"chat\"}]", "画猫", 0, false, {{"action", "chat"}, {"prompt", "画猫"}, {"reply", ""}}},
      {"{\"action\":\"Chat\"}", "你好", 0, false, {{"action", "chat"}, {"prompt", "你好"}, {"reply", ""}}},
      {"{\"action\":\" chat \"}", "画猫", 0, false, {{"action", "chat"}, {"prompt", "画猫"}, {"reply", ""}}},
      {"{\"action\":\"generate_image\",\"prompt\":\"   \"}", " 画猫 ", 0, false,
       {{"action", "generate_image"}, {"prompt", " 画猫 "}, {"reply", ""}}},
      {"{\"action\":\"edit_image\",\"prompt\":\"p\"}", "画一只猫", 0, false,
       {{"action", "generate_image"}, {"prompt", "p"}, {"reply", ""}}},
      {"{\"action\":\"edit_image\",\"prompt\":\"p\"}", "你好", 0, false, {{"action", "chat"}, {"prompt", "p"}, {"reply", ""}}},
      {"{\"action\":\"edit_image\",\"prompt\":\"p\"}", "你好", 1, false, {{"action", "edit_image"}, {"prompt", "p"}, {"reply", ""}}},
      {"{\"action\":\"chat\",\"prompt\":5,\"reply\":true}", "x", 0, false,
       {{"action", "chat"}, {"prompt", "5"}, {"reply", "True"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_agent_decision(c.raw, c.message, c.refs, c.previous), c.expected) << c.raw;
}

TEST(AgentImages, RequestedCount) {
  // Counts run from 1 to 4: 5 and 12 give 1 and are not lowered to 4, nor is 12 read as 2. The
  // Chinese 十二张 does give 2. An Arabic digit wins over an earlier Chinese numeral, so 两张 followed
  // by 3张 gives 3.
  const struct {
    std::string message;
    std::int64_t count;
  } cases[] = {{"画5张", 1},   {"画 12张", 1}, {"3张1", 1}, {"十二张", 2}, {"两张，再来3张", 3},
               {"画 4 组", 4}, {"", 1},        {"帮我画3张猫的图片", 3}, {"俩幅", 2}, {"四 套", 4}};
  for (const auto& c : cases) EXPECT_EQ(chat_requested_image_count(c.message), c.count) << c.message;
}

TEST(StreamLines, LinesStayWholeAcrossChunksAndEveryBreakCounts) {
  // A line feed, a carriage return and the pair each end one line. In the second row the pair is
  // split between chunks and must not yield an empty line. In the last, two chunks share the three
  // bytes of one character, and the stray byte ff becomes the replacement character.
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {{"da", "ta: x\r", "\nnext\n"}, {"data: x", "next"}},
      {{"a\r", "b\n"}, {"a", "b"}},
      {{"\n\n"}, {"", ""}},
      {{"\xe4\xbd", "\xa0\xff\n"}, {"你\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    auto take = [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    };
    for (const auto& piece : c.chunks) s.feed(piece, take);
    // Delivers a last line that has no break, such as d in the first row.
    s.finish(take);
    EXPECT_EQ(got, c.lines);
  }
}

// A line longer than the bound (its break not counted) stops the feeding wherever the line is cut
// into chunks; the lines before it came out, nothing after it does.
TEST(StreamLines, ALineOverTheBoundStopsTheFeeding) {
  // With a bound of 4, abcd fits and abcde does not. In the fourth row the line grows from 2 to 3
  // to 5 characters over three chunks, and the third is refused.
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool too_long;
  } cases[] = {
      {{"abcd\r\n", "ef\n"}, {"abcd", "ef"}, false},
      {{"ab", "cd\nxyz"}, {"abcd", "xyz"}, false},
      {{"ok\nabcde\nlater\n"}, {"ok"}, true},
      {{"ok\nab", "c", "de", "\nlater\n"}, {"ok"}, true},
      {{"abcde"}, {}, true},
  };
  for (const auto& c : cases) {
    LineSplitter s(4);
    std::vector<std::string> got;
    // The callback returns true for each line, so a false from feed can come only from the bound.
    auto take = [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    };
    bool fed = true;
    // Once a feed is refused, the short circuit passes no further chunk on, and finish is skipped.
    for (const auto& piece : c.chunks) fed = fed && s.feed(piece, take);
    if (fed) s.finish(take);
    EXPECT_EQ(got, c.lines) << c.chunks.front();
    EXPECT_EQ(s.too_long(), c.too_long) << c.chunks.front();
    EXPECT_EQ(fed, !c.too_long) << c.chunks.front();
  }
}

}  // namespace
}  // namespace morvat::documents
