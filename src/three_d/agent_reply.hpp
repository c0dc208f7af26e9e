#pragma once
// Recovering the one JSON object a chat model was asked for from its reply: replies come wrapped
// in Markdown fences, surrounded by prose, or with trailing commas and raw line breaks inside
// strings. The content of string values is never rewritten (apart from escaping raw control
// characters), so a valid build script inside a reply reaches the caller character for character.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::three_d {

// The object found, or the reason none was: the last failed parse ("<label>: <description>",
// "<label>+sanitize: <description>"), "agent reply is empty" or "agent reply did not contain a
// JSON object".
struct AgentPlanParse {
  std::optional<Json> plan;
  std::string error;
};

// Tries, in order, the reply unchanged, the fence body, the reply's object blocks and the fence
// body's object blocks; first plainly, then after sanitising. The first object wins. JSON as the
// reference decoder reads it: NaN and Infinity accepted, a repeated key's last value kept at the
// first key's place, raw control characters inside strings refused.
AgentPlanParse three_d_parse_agent_plan(std::string_view raw_text);

// The body of the first closed ``` fence (optionally tagged json), trimmed; else the whole text,
// trimmed.
std::string three_d_strip_code_fences(std::string_view text);

// Every balanced top-level {...} block, in order, as exact substrings; braces inside strings do
// not count and a block still open at the end is dropped.
std::vector<std::string> three_d_extract_json_objects(std::string_view text);

// Drops commas (outside strings) that only white space separates from a closing brace or
// bracket, and escapes raw control characters inside strings; nothing else changes.
std::string three_d_sanitize_json_text(std::string_view text);

// The reference decoder's description of a failed parse: "<message>: line L column C (char P)",
// positions counted in characters.
std::string json_error_description(std::string_view text, const json::ParseError& error);

}  // namespace morvat::three_d
