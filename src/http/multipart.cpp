#include "http/multipart.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "http/error.hpp"

namespace morvat::http {
namespace {

[[noreturn]] void fail(const std::string& detail) { throw Error(400, detail); }
[[noreturn]] void malformed() { fail("There was an error parsing the body"); }

// Text as UTF-8: kept when valid, else each byte read as Latin-1 (what browsers that send
// legacy encodings mean most of the time), so stored names and values are always valid UTF-8.
std::string safe_decode(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) text::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

struct HeaderValue {
  std::string value;                                       // lower-cased
  std::vector<std::pair<std::string, std::string>> params; // names lower-cased, values unquoted
};

// Parses `value; name=token; name="quoted \"text\""` as Content-Type and Content-Disposition use.
HeaderValue parse_header_value(std::string_view s) {
  HeaderValue out;
  std::size_t i = s.find(';');
  out.value = text::ascii_lower(text::trim_chars(s.substr(0, i), " \t"));
  while (i != std::string_view::npos && i < s.size()) {
    ++i;   // past ';'
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t name_end = i;
    while (name_end < s.size() && s[name_end] != '=' && s[name_end] != ';') ++name_end;
    std::string name = text::ascii_lower(text::trim_chars(s.substr(i, name_end - i), " \t"));
    std::string value;
    i = name_end;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value += s[i++];
        }
        if (i < s.size()) ++i;   // closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        const std::size_t end = std::min(s.find(';', i), s.size());
        value = std::string(text::trim_chars(s.substr(i, end - i), " \t"));
        i = end;
      }
    } else if (i < s.size() && s[i] != ';') {
      i = s.find(';', i);
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

const std::string* param(const HeaderValue& h, std::string_view name) {
  for (const auto& [k, v] : h.params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// An extended parameter value: charset'language'percent-encoded UTF-8 (the only charset
// clients send in practice; bytes that are not UTF-8 become U+FFFD).
std::optional<std::string> decode_ext_value(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  return text::percent_decode(v.substr(q2 + 1));
}

// The part's file name when it carries one (filename* wins over filename).
std::optional<std::string> part_filename(const HeaderValue& disposition) {
  if (const auto* ext = param(disposition, "filename*")) {
    if (auto decoded = decode_ext_value(*ext)) return decoded;
  }
  if (const auto* plain = param(disposition, "filename")) return safe_decode(*plain);
  if (param(disposition, "filename*")) return std::string();
  return std::nullopt;
}

std::string size_message(std::string_view what, std::size_t limit) {
  return std::string(what) + " exceeded maximum size of " + std::to_string(limit / 1024) + "KB.";
}

void check_count(std::size_t count, std::size_t limit, std::string_view what) {
  if (count > limit) {
    fail("Too many " + std::string(what) + ". Maximum number of " + std::string(what) + " is " +
         std::to_string(limit) + ".");
  }
}

Form parse_urlencoded(std::string_view body, const FormLimits& limits) {
  Form form;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view piece = body.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{}
                                                                 : piece.substr(eq + 1);
    check_count(form.fields.size() + 1, limits.max_fields, "fields");
    if (value.size() > limits.max_part_size) fail(size_message("Field", limits.max_part_size));
    form.fields.push_back({text::percent_decode(name, true), text::percent_decode(value, true)});
  }
  return form;
}

// Position just past the end of the line starting at `pos` (CRLF or LF), or npos.
std::size_t line_end(std::string_view body, std::size_t pos, std::string_view* line) {
  const auto nl = body.find('\n', pos);
  if (nl == std::string_view::npos) return std::string_view::npos;
  std::size_t stop = nl;
  if (stop > pos && body[stop - 1] == '\r') --stop;
  *line = body.substr(pos, stop - pos);
  return nl + 1;
}

Form parse_multipart(const HeaderValue& type, std::string_view body, const FormLimits& limits) {
  const std::string* boundary_param = param(type, "boundary");
  // At most 70 characters, as multipart bodies define it; a longer one would only make every
  // search for it longer.
  if (boundary_param == nullptr || boundary_param->empty() || boundary_param->size() > 70) {
    malformed();
  }
  Form form;
  if (body.empty()) return form;
  const std::string delimiter = "--" + *boundary_param;
  const std::string separator = "\r\n" + delimiter;
  // Boyer-Moore with its good-suffix rule stays linear: over data made of the boundary's own
  // letters, the simpler Horspool search compares the whole boundary at every byte.
  const std::boyer_moore_searcher find_separator(separator.begin(), separator.end());

  // A delimiter counts only when a line break, padding or "--" follows it; anything else is
  // part of the data.
  auto delimiter_ends_at = [&](std::size_t after) {
    std::size_t i = after;
    if (body.substr(i, 2) == "--") return true;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    return body.substr(i, 2) == "\r\n" || body.substr(i, 1) == "\n";
  };
  // Position of the next "\r\n--boundary" at or after `from`, or npos.
  auto find_delimiter = [&](std::size_t from) {
    auto it = body.begin() + static_cast<std::ptrdiff_t>(from);
    for (;;) {
      it = std::search(it, body.end(), find_separator);
      if (it == body.end()) return std::string_view::npos;
      const auto at = static_cast<std::size_t>(it - body.begin());
      if (delimiter_ends_at(at + separator.size())) return at;
      ++it;
    }
  };

  std::size_t pos;
  if (text::starts_with(body, delimiter) && delimiter_ends_at(delimiter.size())) {
    pos = delimiter.size();
  } else {
    const std::size_t hit = find_delimiter(0);
    if (hit == std::string_view::npos) malformed();
    pos = hit + separator.size();
  }

  std::size_t files = 0;
  std::size_t fields = 0;
  for (;;) {
    // Right after a delimiter: "--" closes the body, else padding and a line break.
    if (body.substr(pos, 2) == "--") return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      malformed();
    }

    std::optional<HeaderValue> disposition;
    std::string content_type;
    for (;;) {
      std::string_view line;
      const std::size_t next = line_end(body, pos, &line);
      if (next == std::string_view::npos) malformed();
      pos = next;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) malformed();
      const std::string name = text::ascii_lower(text::trim_chars(line.substr(0, colon), " \t"));
      const std::string_view value = text::trim_chars(line.substr(colon + 1), " \t");
      if (name == "content-disposition") {
        disposition = parse_header_value(value);
      } else if (name == "content-type") {
        content_type = std::string(value);
      }
    }

    const std::string* name = disposition ? param(*disposition, "name") : nullptr;
    if (name == nullptr) fail("The Content-Disposition header field \"name\" must be provided.");
    std::optional<std::string> filename = part_filename(*disposition);
    if (filename) {
      check_count(++files, limits.max_files, "files");
    } else {
      check_count(++fields, limits.max_fields, "fields");
    }

    const std::size_t data_end = find_delimiter(pos);
    if (data_end == std::string_view::npos) {
      if (!filename && body.size() - pos > limits.max_part_size) {
        fail(size_message("Part", limits.max_part_size));
      }
      malformed();   // no closing delimiter: a cut-off body must not pass as complete
    }
    const std::string_view data = body.substr(pos, data_end - pos);
    pos = data_end + separator.size();

    if (filename) {
      form.files.push_back({safe_decode(*name), std::move(*filename), content_type, data});
    } else {
      if (data.size() > limits.max_part_size) fail(size_message("Part", limits.max_part_size));
      form.fields.push_back({safe_decode(*name), safe_decode(data)});
    }
  }
}

}  // namespace

Form parse_form(std::string_view content_type, std::string_view body, const FormLimits& limits) {
  const HeaderValue type = parse_header_value(content_type);
  if (type.value == "multipart/form-data") return parse_multipart(type, body, limits);
  if (type.value == "application/x-www-form-urlencoded") return parse_urlencoded(body, limits);
  return {};
}

const FormField* find_field(const Form& form, std::string_view name) {
  for (auto it = form.fields.rbegin(); it != form.fields.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::vector<const UploadedFile*> files_named(const Form& form, std::string_view name) {
  std::vector<const UploadedFile*> out;
  for (const auto& f : form.files) {
    if (f.field_name == name) out.push_back(&f);
  }
  return out;
}

}  // namespace morvat::http
