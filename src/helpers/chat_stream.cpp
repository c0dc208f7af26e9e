#include "helpers/chat_stream.hpp"

#include <array>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

namespace {

constexpr std::size_t kMaxTitle = 24;
constexpr std::array<std::string_view, 7> kImageNouns = {"海报", "头像", "壁纸", "插画", "照片", "图片", "图像"};
constexpr std::string_view kJoin = "的";

struct NounMatch {
  std::string_view subject;
  std::string_view noun;
};

// The request "<subject>[的]<noun>" at the end of the last line, as the pattern
// "(.+?)(?:的)?(海报|...)\s*$" finds it, by hand so that long prompts cost linear time. The text is
// trimmed, so the noun must end it; the subject is the rest of its line, without the "的" that
// directly precedes the noun when something is left before it.
std::optional<NounMatch> find_noun(std::string_view s) {
  for (std::string_view noun : kImageNouns) {
    if (!text::ends_with(s, noun)) continue;
    std::size_t noun_start = s.size() - noun.size();
    std::size_t nl = s.substr(0, noun_start).rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t subject_end = noun_start;
    if (noun_start >= kJoin.size() && s.substr(noun_start - kJoin.size(), kJoin.size()) == kJoin &&
        noun_start - kJoin.size() > line_start) {
      subject_end = noun_start - kJoin.size();
    }
    if (subject_end <= line_start) return std::nullopt;
    return NounMatch{s.substr(line_start, subject_end - line_start), noun};
  }
  return std::nullopt;
}

bool is_separator(char32_t c) {
  return c == U'和' || c == U'与' || c == U'、' || c == U'，' || c == U',' || c == U'+' || c == U'＋';
}

bool is_piece_edge(char32_t c) { return c == U' ' || c == U'，' || c == U',' || c == U'、'; }

std::string_view trim_trailing_punctuation(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = cp_start_before(s, end);
    char32_t c = cp_at(s, start);
    if (c != U',' && c != U'，' && c != U'、' && !text::is_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

// A piece between separators without white space and the characters " ，,、" at its ends.
std::string_view trim_piece(std::string_view s) {
  auto edge = [](char32_t c) { return text::is_space(c) || is_piece_edge(c); };
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && edge(cp_at(s, b))) b += cp_width_at(s, b);
  while (e > b) {
    std::size_t start = cp_start_before(s, e);
    if (!edge(cp_at(s, start))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The start of a subject that a command phrase can cover: it holds at most five characters
// besides white space, so six and the white space between them suffice. Matching inside this
// window keeps repeated stripping linear on long prompts.
std::string_view command_window(std::string_view s) {
  std::size_t pos = 0;
  int solid = 0;
  while (pos < s.size() && solid < 6) {
    if (!text::is_space(cp_at(s, pos))) ++solid;
    pos += cp_width_at(s, pos);
  }
  return s.substr(0, pos);
}

std::vector<std::string> copies(const std::string& s, long long count) {
  return std::vector<std::string>(static_cast<std::size_t>(count), s);
}

}  // namespace

std::string display_title(std::string_view text) {
  std::string title = text::cp_cut(text::collapse_ws(text), kMaxTitle);
  return title.empty() ? std::string("新对话") : title;
}

Json latest_chat_image_refs(const Json& conversation, long long limit) {
  Json refs = Json::array();
  const Json* messages = value::get(conversation, "messages");
  if (value::is_empty(messages) || !messages->is_array()) return refs;
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const Json& message = *it;
    const Json* image_url = value::get(message, "image_url");
    if (message.is_object() && !value::is_empty(image_url)) {
      const Json* content = value::get(message, "content");
      refs.push_back(Json{{"url", *image_url},
                          {"name", value::is_empty(content) ? Json("上一张图片") : *content},
                          {"role", "source"}});
    }
    if (static_cast<long long>(refs.size()) >= limit) break;
  }
  return refs;
}

std::vector<std::string> chat_split_parallel_prompts(const Json& prompt, long long count) {
  static const Regex leading_command(
      R"((?:再)?(?:生成|画|绘制|制作|创建)\s*[1-4一二两俩三四]?\s*(?:张|幅|个|组|套)?)");
  std::string request(text::trim(value_text(prompt)));
  if (count <= 1) return {request};
  auto found = find_noun(request);
  if (!found) return copies(request, count);

  std::string_view subject = text::trim(found->subject);
  // Only a command phrase that opens the subject is dropped ("生成两张猫和狗" -> "猫和狗").
  while (auto m = leading_command.match(command_window(subject))) {
    if (m->end(0) == 0) break;
    subject = text::trim(subject.substr(m->end(0)));
  }
  subject = text::trim(trim_trailing_punctuation(subject));
  if (subject.empty()) return copies(request, count);

  std::vector<std::string> subjects;
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i <= subject.size();) {
    std::size_t width = i < subject.size() ? cp_width_at(subject, i) : 0;
    if (i < subject.size() && !is_separator(cp_at(subject, i))) {
      i += width;
      continue;
    }
    std::string_view piece = trim_piece(subject.substr(piece_start, i - piece_start));
    if (!piece.empty()) subjects.emplace_back(piece);
    // Subjects beyond `count` are dropped anyway.
    if (i == subject.size() || static_cast<long long>(subjects.size()) == count) break;
    i += width;
    piece_start = i;
  }
  if (static_cast<long long>(subjects.size()) < count) return copies(request, count);

  std::vector<std::string> prompts;
  for (long long i = 0; i < count; ++i) {
    prompts.push_back(subjects[static_cast<std::size_t>(i)] + std::string(kJoin) + std::string(found->noun));
  }
  return prompts;
}

std::string text_delta_from_chat_chunk(const Json& data) {
  const Json* choices = value::get(data, "choices");
  if (value::is_empty(choices) || !choices->is_array()) return {};
  const Json* delta = value::get(choices->front(), "delta");
  if (value::is_empty(delta)) return {};
  const Json* content = value::get(*delta, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const Json* t = value::get(part, "text");
      if (value::is_empty(t)) t = value::get(part, "content");
      out += value_text(t);
    }
    return out;
  }
  return value_text(*content);
}

std::string sse_event(const Json& data) {
  json::DumpOptions options;
  options.indent = -1;
  options.separators = json::Separators::Spaced;
  options.ensure_ascii = false;
  return "data: " + json::dump(data, options) + "\n\n";
}

}  // namespace morvat::helpers
