/*
 * Turns a chat reply into one parsed JSON object, or into a short text saying why that failed.
 * three_d_parse_agent_plan gathers candidate texts with the fence and block helpers, parses them
 * untouched, and turns to sanitised copies if none is an object. The block scanner and the
 * sanitiser track strings with the same two flags, so a change to the string rules belongs in
 * both. Candidates are views, so the strings behind them must outlive the list.
 */
#include "three_d/agent_reply.hpp"

#include <cstdio>
#include <unordered_set>
#include <utility>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "http/answer_document.hpp"

namespace morvat::three_d {
namespace {

struct Candidate {
  std::string label;
  std::string_view text;
};

// Parses one candidate the way the reference decoder does; nullopt and `error` set on failure.
std::optional<Json> parse_candidate(std::string_view text, std::string& error) {
  try {
    return http::parse_answer(text, "", http::kChatAnswerValues, {.reject_bom = true, .allow_non_finite = true});
  } catch (const json::ParseError& e) {
    // A ParseError carries a position, so it is caught first and gets line and column; other
    // exceptions give just their message.
    error = json_error_description(text, e);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

}  // namespace

std::string json_error_description(std::string_view text, const json::ParseError& error) {
  // Line and column from the character position: the column counts from the last line feed.
  std::size_t line = 1, column = 0, chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < error.position; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes belong to a character already counted, because error.position
    // counts characters, not bytes.
    if ((byte & 0xC0) == 0x80) continue;
    ++chars;
    if (byte == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  char tail[96];
  std::snprintf(tail, sizeof tail, ": line %zu column %zu (char %zu)", line, column + 1, error.position);
  return error.what() + std::string(tail);
}

std::string three_d_strip_code_fences(std::string_view text) {
  static const Regex fence("```[ \\t]*(?:json)?[ \\t]*\\r?\\n(.*?)\\r?\\n?[ \\t]*```",
                           Regex::IgnoreCase | Regex::DotAll);
  const std::string_view value = text::trim(text);
  if (value.find("```") == std::string_view::npos) return std::string(value);
  const auto match = fence.search(value);
  if (!match) return std::string(value);
  return std::string(text::trim(match->group(1)));
}

std::vector<std::string> three_d_extract_json_objects(std::string_view text) {
  std::vector<std::string> blocks;
  std::size_t depth = 0, start = std::string_view::npos;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}' && depth > 0) {
      // Inner objects close without output; the block is cut when depth is back at 0. A stray
      // closing brace at depth 0 is ignored, so the unsigned counter cannot wrap.
      if (--depth == 0 && start != std::string_view::npos) {
        blocks.emplace_back(text.substr(start, i - start + 1));
        start = std::string_view::npos;
      }
    }
  }
  return blocks;
}

std::string three_d_sanitize_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false, escaped = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (in_string) {
      // The cast matters where char is signed: UTF-8 bytes would otherwise compare below 0x20 and
      // be escaped.
      const auto byte = static_cast<unsigned char>(c);
      if (escaped) {
        out += c;
        escaped = false;
      } else if (c == '\\') {
        out += c;
        escaped = true;
      } else if (c == '"') {
        out += c;
        in_string = false;
      } else if (byte < 0x20) {
        switch (c) {
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default: {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", byte);
            out += esc;
          }
        }
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < n && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
      // Just the comma goes; the white space after it is copied as usual. With two commas, [1,,]
      // becomes [1,], which still does not parse.
      if (j < n && (text[j] == '}' || text[j] == ']')) continue;  // trailing comma: dropped
    }
    out += c;
  }
  return out;
}

AgentPlanParse three_d_parse_agent_plan(std::string_view raw_text) {
  const std::string_view raw = raw_text;
  if (text::trim(raw).empty()) return {std::nullopt, "agent reply is empty"};
  const std::string fenced = three_d_strip_code_fences(raw);

  std::vector<Candidate> candidates{{"raw", raw}};
  if (fenced != text::trim(raw)) candidates.push_back({"fenced", fenced});

  // The block texts live here while the candidates point at them.
  std::vector<std::string> raw_blocks = three_d_extract_json_objects(raw);
  std::vector<std::string> fenced_blocks = three_d_extract_json_objects(fenced);
  std::unordered_set<std::string_view> seen;
  for (auto [word, blocks] : {std::pair{"extracted", &raw_blocks}, std::pair{"fenced-extracted", &fenced_blocks}}) {
    for (std::size_t index = 0; index < blocks->size(); ++index) {
      const std::string& block = (*blocks)[index];
      // A block found in both lists is tried once; the label keeps its index in its own list, so
      // the numbers may have gaps.
      if (!seen.insert(block).second) continue;
      candidates.push_back({std::string(word) + "[" + std::to_string(index) + "]", block});
    }
  }

  std::string last_error, error;
  for (const Candidate& candidate : candidates) {
    auto value = parse_candidate(candidate.text, error);
    if (!value) {
      last_error = candidate.label + ": " + error;
    } else if (value->is_object()) {
      return {std::move(value), ""};
    }
  }
  std::unordered_set<std::string_view> handled;
  for (const Candidate& candidate : candidates) {
    // This set also covers the raw and fenced texts, which the block check above leaves out.
    if (!handled.insert(candidate.text).second) continue;
    const std::string cleaned = three_d_sanitize_json_text(candidate.text);
    auto value = parse_candidate(cleaned, error);
    if (!value) {
      last_error = candidate.label + "+sanitize: " + error;
    } else if (value->is_object()) {
      return {std::move(value), ""};
    }
  }
  // For [1,] the plain pass records an error and the sanitised pass gets an array, so the plain
  // error is returned; for [1] nothing failed and the last message applies.
  if (!last_error.empty()) return {std::nullopt, last_error};
  return {std::nullopt, "agent reply did not contain a JSON object"};
}

}  // namespace morvat::three_d
