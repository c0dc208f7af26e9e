/*
 * Probes a ComfyUI server over HTTP and turns the output object of one of its nodes into lists of
 * files and texts. The two requests fold failures into a plain answer, false or an empty object,
 * except that an oversized history is thrown to the caller. The file reader and the text reader
 * divide the members of a node output by one shared key table, so a member reaches one of them and
 * never both. Beyond constant tables nothing is kept between calls.
 */
#include "helpers/comfy_outputs.hpp"

#include <array>

#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"

namespace morvat::helpers {

namespace {

// Results of comfy_text_values_from_output follow the order of this table, not that of the object.
// Keys are compared exactly: a member named "Text" is no text key and is searched for files
// instead.
constexpr std::array<std::string_view, 8> kTextKeys = {"text",   "texts",   "prompt",  "prompts",
                                                       "string", "strings", "caption", "captions"};

// Compared with the result of file_extension, so entries must be lower-case and begin with a dot.
// The array size has to grow with the list.
constexpr std::array<std::string_view, 26> kKnownExtensions = {
    ".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tif", ".tiff", ".mp4", ".mov", ".webm", ".mkv", ".avi",
    ".m4v", ".mp3", ".wav", ".ogg", ".flac", ".aac", ".m4a", ".txt", ".json", ".md", ".csv", ".srt", ".vtt"};

struct FormatRule {
  std::vector<std::string_view> words;
  std::string_view ext;
};

// The order decides: the first rule with a word found anywhere in the format wins. "video/webm"
// also contains "video", so the ".mp4" rule must stay behind the ".webm" and ".mov" rules or it
// would claim them.
const std::array<FormatRule, 9>& format_rules() {
  static const std::array<FormatRule, 9> rules = {{
      {{"mpeg", "mp3"}, ".mp3"},
      {{"wav", "wave"}, ".wav"},
      {{"ogg"}, ".ogg"},
      {{"flac"}, ".flac"},
      {{"text", "plain"}, ".txt"},
      {{"json"}, ".json"},
      {{"webm"}, ".webm"},
      {{"quicktime", "mov"}, ".mov"},
      {{"mp4", "h264", "video"}, ".mp4"},
  }};
  return rules;
}

bool is_text_key(std::string_view key) {
  for (auto k : kTextKeys) {
    if (k == key) return true;
  }
  return false;
}

// A member value taken element by element: a list as it is, anything else as a list of one.
template <class Fn>
void for_each_element(const Json& v, Fn&& fn) {
  if (v.is_array()) {
    for (const auto& e : v) fn(e);
  } else {
    fn(v);
  }
}

// The first non-empty member of `keys`, else nullptr.
const Json* first_set(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const Json* v = value::get(obj, k);
    if (!value::is_empty(v)) return v;
  }
  return nullptr;
}

// Thrown by the probe's sink: the reply's headers have arrived and a body follows, so the
// transfer is closed right there instead of downloading the image.
struct BodyStarted {};

}  // namespace

bool check_images_exist(http::Client& client, std::string_view backend_addr,
                        const std::vector<std::string>& images, std::chrono::milliseconds timeout) {
  for (const auto& name : images) {
    try {
      http::RequestOptions probe = http::RequestOptions::get(
          "http://" + std::string(backend_addr) + "/view?filename=" + text::percent_encode(name, "/") +
          "&type=input");
      // The limit applies to each image afresh, so the wait for a long list on a slow server can
      // add up to many times `timeout`.
      probe.timeouts.connect = timeout;
      probe.timeouts.read = timeout;
      // Only the server's own answer counts; where a redirect points is not asked.
      probe.follow_redirects = false;
      int status = 0;
      // BodyStarted has to be caught here, inside the outer try, since the catch-all below would
      // turn this sign of success into false. A reply without a body never calls the sink, and its
      // own status decides.
      try {
        status = client.download(probe, [](std::string_view) { throw BodyStarted{}; }, UINT64_MAX).status;
      } catch (const BodyStarted&) {
        status = 200;  // only a 2xx reply is streamed to the sink
      }
      // A redirect or an empty 204 counts as a missing image, just like a 404.
      if (status != 200) return false;
    } catch (...) {
      return false;
    }
  }
  return true;
}

Json get_comfy_history(http::Client& client, std::string_view comfy_address, std::string_view prompt_id,
                       std::chrono::milliseconds timeout) {
  try {
    http::RequestOptions request =
        http::RequestOptions::get("http://" + std::string(comfy_address) + "/history/" + std::string(prompt_id));
    request.timeouts.connect = timeout;
    // Bounds the whole exchange, so a server that trickles out bytes cannot stretch it.
    request.timeouts.total = timeout;
    request.max_response_bytes = http::kResultDocumentBytes;
    auto response = client.request(request);
    // Tested before parsing, so that the JSON body of an error reply is not mistaken for a
    // history.
    if (response.status >= 400) return Json::object();
    // Handed over whole: an entry's error text may be most of a large answer.
    return http::take_answer(std::move(response), http::kResultDocumentValues);
  } catch (const http::ClientError& e) {
    // An exception thrown inside a handler is not caught by its sibling handlers, so
    // ComfyHistoryTooLarge passes the catch-all below and reaches the caller. Other client errors
    // become {}.
    if (e.kind() == http::ClientError::Kind::TooLarge) {
      throw ComfyHistoryTooLarge("ComfyUI 的历史记录过大：超过 " + http::passed_bound(e, http::kResultDocumentBytes));
    }
    return Json::object();
  } catch (...) {
    return Json::object();
  }
}

std::vector<ComfyFileEntry> collect_comfy_file_items(const Json& node_output) {
  std::vector<ComfyFileEntry> entries;
  if (!node_output.is_object()) return entries;
  // {"images": [{"filename": "a.png"}, {"filename": ""}], "text": ["hi"]} gives one entry, the
  // "a.png" item under "images". Members that are plain numbers or strings add nothing.
  for (auto it = node_output.begin(); it != node_output.end(); ++it) {
    if (is_text_key(it.key())) continue;
    for_each_element(it.value(), [&](const Json& element) {
      if (element.is_object() && !value::is_empty(value::get(element, "filename"))) {
        entries.push_back({it.key(), element});
      }
    });
  }
  return entries;
}

std::vector<ComfyTextValue> comfy_text_values_from_output(const Json& node_output) {
  std::vector<ComfyTextValue> values;
  if (!node_output.is_object()) return values;
  // {"caption": {"value": "x", "name": "c.md"}, "text": ["hi", " "]} gives ("hi", "text.txt") and
  // then ("x", "c.md"); the blank element is dropped.
  for (auto key : kTextKeys) {
    const Json* member = value::get(node_output, key);
    if (!member) continue;
    const std::string default_name = std::string(key) + ".txt";
    for_each_element(*member, [&](const Json& element) {
      const Json* found = nullptr;
      std::string filename = default_name;
      if (element.is_object()) {
        found = first_set(element, {"text", "prompt", "caption", "value"});
        // first_set passes over 0 and false, so {"value": 0} is picked up only by this second
        // look.
        if (!found) found = value::get(element, "value");  // an empty value is still a value
        if (const Json* name = first_set(element, {"filename", "name"})) filename = value::text_form(*name);
      } else {
        found = &element;
      }
      // Null is dropped before text_form could make a text of it.
      if (!found || found->is_null()) return;
      std::string text_value = value::text_form(*found);
      // Trimming serves the test alone; the stored text keeps its surrounding white space.
      if (text::trim(text_value).empty()) return;
      values.push_back({std::move(text_value), std::move(filename)});
    });
  }
  return values;
}

// "A.PNG" gives ".png" whatever the format says. "clip.xyz" with format "video/h264" gives ".mp4",
// and without a format it keeps ".xyz".
std::string comfy_output_extension(const Json& item) {
  std::string ext = file_extension(member_text(item, "filename"));
  for (auto known : kKnownExtensions) {
    if (ext == known) return ext;
  }
  std::string format = text::lower(member_text(item, "format"));
  for (const auto& rule : format_rules()) {
    for (auto word : rule.words) {
      if (format.find(word) != std::string::npos) return std::string(rule.ext);
    }
  }
  return ext.empty() ? std::string(".bin") : ext;
}

}  // namespace morvat::helpers
