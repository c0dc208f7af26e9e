#include "generation/video_outputs.hpp"

#include <algorithm>
#include <string_view>

#include "core/tables.hpp"
#include "core/value.hpp"

namespace morvat::generation {

namespace {

bool is_result_url(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("/output/") ||
         s.starts_with("/assets/");
}

void append_objects(std::vector<const Json*>& nodes, const Json* v) {
  if (v == nullptr) return;
  if (v->is_object()) {
    nodes.push_back(v);
  } else if (v->is_array()) {
    for (const Json& item : *v) {
      if (item.is_object()) nodes.push_back(&item);
    }
  }
}

// The parser's depth cap bounds the recursion.
void collect(const Json& v, std::vector<std::string>& urls) {
  if (value::is_empty(&v)) return;
  if (v.is_string()) {
    if (is_result_url(v.get_ref<const std::string&>())) urls.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const Json& item : v) collect(item, urls);
  } else if (v.is_object()) {
    for (std::string_view key : {"videos", "outputs", "data", "result", "content"}) {
      if (const Json* x = value::get(v, key)) collect(*x, urls);
    }
    for (std::string_view key : tables::VIDEO_URL_KEYS) {
      if (const Json* x = value::get(v, key)) collect(*x, urls);
    }
  }
}

}  // namespace

std::vector<std::string> video_output_urls(const Json& raw) {
  if (!raw.is_object()) return {};
  std::vector<const Json*> nodes{&raw};
  append_objects(nodes, value::get(raw, "data"));
  append_objects(nodes, value::get(raw, "content"));
  const std::size_t snapshot = nodes.size();
  for (std::size_t i = 0; i < snapshot; ++i) append_objects(nodes, value::get(*nodes[i], "result"));

  std::vector<std::string> urls;
  for (const Json* node : nodes) {
    for (std::string_view key : {"videos", "outputs", "content"}) {
      const Json* x = value::get(*node, key);
      if (!value::is_empty(x)) collect(*x, urls);
    }
    for (std::string_view key : tables::VIDEO_URL_KEYS) {
      if (const Json* x = value::get(*node, key)) collect(*x, urls);
    }
  }
  std::vector<std::string> out;
  for (std::string& u : urls) {
    if (!u.empty() && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  }
  return out;
}

}  // namespace morvat::generation
