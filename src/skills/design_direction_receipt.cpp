// Reading the single-subject receipt out of a provider answer. Answers carry megabytes of inline
// base64, so the search is one forward pass with a small hand parser at each candidate (no
// backtracking), and the answer walk is breadth-first with a bounded queue (constant stack).
#include <deque>

#include "core/text.hpp"
#include "helpers/common.hpp"
#include "skills/design_direction.hpp"

namespace morvat::skills {

namespace {

constexpr std::string_view kWord = "single_subject";
constexpr std::size_t kReasonMax = 200;  // code points
constexpr int kMaxItems = 100;
constexpr std::size_t kMaxListItems = 20;

bool is_line_end(char32_t cp) { return cp == '\n' || cp == '\r'; }

// Next case-insensitive occurrence of kWord at or after `from`, or npos.
std::size_t find_word(std::string_view s, std::size_t from) {
  if (s.size() < kWord.size()) return std::string_view::npos;
  const std::size_t last = s.size() - kWord.size();
  for (std::size_t i = from; i <= last; ++i) {
    if ((s[i] | 0x20) == 's' && (s[i + 6] == '_') && text::iequals_ascii(s.substr(i, kWord.size()), kWord)) return i;
  }
  return std::string_view::npos;
}

// Whether only white space stands between the start of the line and `pos`.
bool begins_line(std::string_view s, std::size_t pos) {
  while (pos > 0) {
    const std::size_t start = helpers::cp_start_before(s, pos);
    const char32_t cp = text::decode_one(s, start).cp;
    if (is_line_end(cp)) return true;
    if (!text::is_space(cp)) return false;
    pos = start;
  }
  return true;
}

// Skips white space of any kind, line breaks included (the receipt allows them around colons).
std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const text::Decoded d = text::decode_one(s, pos);
    if (!text::is_space(d.cp)) break;
    pos += d.length;
  }
  return pos;
}

// Skips an ASCII colon or a full-width one (U+FF1A); returns pos unchanged when there is none.
std::size_t skip_colon(std::string_view s, std::size_t pos) {
  if (pos < s.size() && s[pos] == ':') return pos + 1;
  if (s.substr(pos, 3) == "\xEF\xBC\x9A") return pos + 3;
  return pos;
}

// Whether nothing but white space follows `pos` up to the end of its line.
bool rest_of_line_blank(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const text::Decoded d = text::decode_one(s, pos);
    if (is_line_end(d.cp)) return true;
    if (!text::is_space(d.cp)) return false;
    pos += d.length;
  }
  return true;
}

Json receipt(std::string_view status, std::string_view reason) {
  Json out = Json::object();
  out["status"] = std::string(status);
  out["reason"] = std::string(reason);
  return out;
}

// The receipt that begins at `pos` (where kWord matched), if the text there is one.
std::optional<Json> parse_at(std::string_view s, std::size_t pos) {
  if (!begins_line(s, pos)) return std::nullopt;
  std::size_t i = skip_space(s, pos + kWord.size());
  const std::size_t after_colon = skip_colon(s, i);
  if (after_colon == i) return std::nullopt;
  i = skip_space(s, after_colon);
  const std::string_view status = s.substr(i, 4);
  if (text::iequals_ascii(status, "PASS")) {
    if (!rest_of_line_blank(s, i + 4)) return std::nullopt;
    return receipt("passed", "");
  }
  if (!text::iequals_ascii(status, "FAIL")) return std::nullopt;
  i = skip_space(s, skip_colon(s, skip_space(s, i + 4)));
  const std::size_t start = i;
  for (std::size_t taken = 0; taken < kReasonMax && i < s.size(); ++taken) {
    const text::Decoded d = text::decode_one(s, i);
    if (is_line_end(d.cp) || d.cp == ';') break;
    i += d.length;
  }
  return receipt("failed", text::sanitize_utf8(text::trim(s.substr(start, i - start))));
}

}  // namespace

std::optional<Json> _single_subject_receipt_from_text(std::string_view text) {
  for (std::size_t pos = find_word(text, 0); pos != std::string_view::npos;
       pos = find_word(text, pos + kWord.size())) {
    if (auto found = parse_at(text, pos)) return found;
  }
  return std::nullopt;
}

std::optional<Json> extract_single_subject_report(const Json& raw) {
  std::vector<Json> receipts;
  auto read_text = [&](const Json& v) {
    if (auto found = _single_subject_receipt_from_text(v.get_ref<const std::string&>())) {
      receipts.push_back(std::move(*found));
    }
  };
  std::deque<const Json*> queue{&raw};
  for (int examined = 0; !queue.empty() && examined < kMaxItems; ++examined) {
    const Json& item = *queue.front();
    queue.pop_front();
    if (item.is_object()) {
      for (const auto& [key, val] : item.items()) {
        if (val.is_object() || val.is_array()) {
          queue.push_back(&val);
        } else if (val.is_string()) {
          read_text(val);
        }
      }
    } else if (item.is_array()) {
      const std::size_t n = std::min(item.size(), kMaxListItems);
      for (std::size_t i = 0; i < n; ++i) queue.push_back(&item[i]);
    } else if (item.is_string()) {
      read_text(item);
    }
  }
  if (receipts.empty()) return std::nullopt;
  for (Json& found : receipts) {
    if (found["status"] == "failed") return std::move(found);
  }
  return std::move(receipts.front());
}

Json qa_verdict(std::string_view status, std::string_view flag, std::string_view reason) {
  Json out = Json::object();
  out["status"] = std::string(status);
  out["flag"] = std::string(flag);
  out["reason"] = std::string(reason);
  return out;
}

Json single_subject_verdict(const std::optional<Json>& receipt) {
  if (!receipt) return qa_verdict("unverified");
  const std::string status = helpers::member_text(*receipt, "status");
  if (status == "failed") return qa_verdict("failed", SINGLE_SUBJECT_QA_FLAG, helpers::member_text(*receipt, "reason"));
  return qa_verdict("passed");
}

}  // namespace morvat::skills
