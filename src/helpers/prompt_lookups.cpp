#include "helpers/prompt_lookups.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

namespace {

bool is_id_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
         c == U'-';
}

template <class J>
J* find_library(J& data, std::string_view library_id) {
  if (!data.is_object()) return nullptr;
  auto libraries = data.find("libraries");
  if (libraries == data.end() || !libraries->is_array() || libraries->empty()) return nullptr;
  std::string wanted;
  if (!library_id.empty()) {
    wanted = std::string(library_id);
  } else {
    wanted = member_text(data, "active_library_id");
  }
  wanted = std::string(text::trim(wanted));
  for (auto& library : *libraries) {
    const Json* id = value::get(library, "id");
    if (id && id->is_string() && id->template get_ref<const std::string&>() == wanted) return &library;
  }
  J& first = libraries->front();
  return first.is_object() ? &first : nullptr;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (s.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// Length in bytes of the white-space code point at `pos`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  return pos < s.size() && text::is_space(cp_at(s, pos)) ? cp_width_at(s, pos) : 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) {
  while (std::size_t n = space_at(s, pos)) pos += n;
  return pos;
}

// The start of the next code point after `pos`.
std::size_t next_cp(std::string_view s, std::size_t pos) { return pos + std::max<std::size_t>(1, cp_width_at(s, pos)); }

// Last "\n" in [from, to), or npos. Looks only inside the range, so scans stay linear.
std::size_t last_newline(std::string_view s, std::size_t from, std::size_t to) {
  if (to <= from) return std::string_view::npos;
  std::size_t nl = s.substr(from, to - from).rfind('\n');
  return nl == std::string_view::npos ? nl : from + nl;
}

// The body of "###\s*<title>\s*\n(.*?)(?=\n###\s+|\Z)" (dot matches line breaks), scanned by hand
// so that long templates cost linear time: the first heading whose title is followed by white
// space containing a line break wins; the body starts after the last line break of that white
// space and runs to the next "\n###" followed by white space, or to the end.
std::optional<std::string_view> section_body(std::string_view block, std::string_view title) {
  for (std::size_t p = block.find("###"); p != std::string_view::npos; p = block.find("###", p + 1)) {
    std::size_t q = p + 3;
    std::size_t ws_end = skip_spaces(block, q);
    // Greedy white space first, then give it back one character at a time.
    std::vector<std::size_t> starts;
    for (std::size_t r = q; r <= ws_end; r = next_cp(block, r)) {
      starts.push_back(r);
      if (r == ws_end) break;
    }
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      std::size_t r = *it;
      if (block.substr(r, title.size()) != title) continue;
      std::size_t t = r + title.size();
      std::size_t nl = last_newline(block, t, skip_spaces(block, t));
      if (nl == std::string_view::npos) continue;
      std::size_t body_start = nl + 1;
      std::size_t e = body_start;
      while (true) {
        e = block.find("\n###", e);
        if (e == std::string_view::npos) return block.substr(body_start);
        if (space_at(block, e + 4)) return block.substr(body_start, e - body_start);
        ++e;
      }
    }
  }
  return std::nullopt;
}

// The code of the first "```(?:\w+)?\s*\n(.*?)\n```" (dot matches line breaks), scanned by hand
// around an anchored tag-and-space match so that long bodies cost linear time.
std::optional<std::string_view> fenced_code(std::string_view body) {
  static const Regex word_run(R"(\w*)");
  std::size_t no_close_from = std::string_view::npos;  // no "\n```" at or after this position
  for (std::size_t p = body.find("```"); p != std::string_view::npos; p = body.find("```", p + 1)) {
    std::size_t after = p + 3;
    // A word never holds a backtick or ASCII white space, so the tag is read inside that window;
    // this keeps each regex call (and its UTF check) short.
    std::size_t window = body.find_first_of("` \t\n\r\f\v", after);
    if (window == std::string_view::npos) window = body.size();
    std::size_t run_start = after + word_run.match(body.substr(after, window - after))->end(0);
    std::size_t run_end = skip_spaces(body, run_start);
    std::size_t last = last_newline(body, run_start, run_end);
    if (last == std::string_view::npos) continue;
    std::size_t code_start = last + 1;
    if (code_start < no_close_from) {
      std::size_t close = body.find("\n```", code_start);
      if (close != std::string_view::npos) return body.substr(code_start, close - code_start);
      no_close_from = code_start;
    }
    // Giving back white space: the last line break of the run may itself open the closing fence.
    std::size_t prev = last_newline(body, run_start, last);
    if (prev != std::string_view::npos && last + 1 == run_end && body.substr(run_end, 3) == "```") {
      return body.substr(prev + 1, last - prev - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string clean_prompt_id(std::string_view text, std::size_t max_length) {
  std::string id;
  bool in_run = false;
  for (char32_t c : text::to_u32(text)) {
    if (id.size() >= max_length) break;
    if (is_id_char(c)) {
      id += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      id += '_';
      in_run = true;
    }
  }
  return id;
}

std::string normalize_prompt_category_id(const Json& category) {
  std::string source = value::is_empty(category) ? std::string("custom") : value::text_form(category);
  std::string id = clean_prompt_id(source, 40);
  if (id == "my" || id == "mine" || id == "personal") return "custom";
  return id;
}

Json defaultPromptTemplateCategories() {
  static constexpr std::array<std::pair<const char*, const char*>, 6> kDefaults = {{
      {"view", "视角"},
      {"storyboard", "分镜"},
      {"character", "角色"},
      {"product", "产品"},
      {"lighting", "光影"},
      {"custom", "我的"},
  }};
  Json list = Json::array();
  for (const auto& [id, name] : kDefaults) list.push_back(Json{{"id", id}, {"name", name}});
  return list;
}

Json* find_prompt_library(Json& data, std::string_view library_id) { return find_library(data, library_id); }

const Json* find_prompt_library(const Json& data, std::string_view library_id) {
  return find_library(data, library_id);
}

std::string prompt_template_category(std::string_view name, std::string_view scene) {
  std::string joined = std::string(name) + " " + std::string(scene);
  if (contains_any(joined, {"光影", "灯光", "光效", "电影级"})) return "lighting";
  if (contains_any(joined, {"视角", "全景", "VR", "镜头", "俯拍", "仰拍", "景别", "构图", "透视"})) return "view";
  if (contains_any(joined, {"角色", "脸部", "表情", "Actor", "服装"})) return "character";
  if (contains_any(name, {"产品", "电商", "工业"})) return "product";
  return "storyboard";
}

std::string extract_prompt_template_section(std::string_view block, std::string_view title) {
  auto body = section_body(block, title);
  if (!body) return {};
  std::string_view trimmed = text::trim(*body);
  if (auto code = fenced_code(trimmed)) return std::string(text::trim(*code));
  return std::string(trimmed);
}

}  // namespace morvat::helpers
