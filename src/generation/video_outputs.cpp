#include "generation/video_outputs.hpp"

#include <cstdint>
#include <functional>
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

// Appends the result URLs under `root` in document order: a list item by item, an object by the
// keys "videos", "outputs", "data", "result", "content", then VIDEO_URL_KEYS. Walked with an
// explicit stack (children pushed in reverse), so no answer's depth can exhaust the call stack.
void collect(const Json& root, std::vector<const std::string*>& urls) {
  std::vector<const Json*> stack{&root};
  std::vector<const Json*> children;
  while (!stack.empty()) {
    const Json& v = *stack.back();
    stack.pop_back();
    if (value::is_empty(&v)) continue;
    if (v.is_string()) {
      if (is_result_url(v.get_ref<const std::string&>())) urls.push_back(&v.get_ref<const std::string&>());
    } else if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back(&*it);
    } else if (v.is_object()) {
      children.clear();
      for (std::string_view key : {"videos", "outputs", "data", "result", "content"}) {
        if (const Json* x = value::get(v, key)) children.push_back(x);
      }
      for (std::string_view key : tables::VIDEO_URL_KEYS) {
        if (const Json* x = value::get(v, key)) children.push_back(x);
      }
      stack.insert(stack.end(), children.rbegin(), children.rend());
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

  std::vector<const std::string*> urls;
  for (const Json* node : nodes) {
    for (std::string_view key : {"videos", "outputs", "content"}) {
      const Json* x = value::get(*node, key);
      if (!value::is_empty(x)) collect(*x, urls);
    }
    for (std::string_view key : tables::VIDEO_URL_KEYS) {
      if (const Json* x = value::get(*node, key)) collect(*x, urls);
    }
  }
  // First occurrences win. An open-addressed table of indices into `out` (one allocation, not a
  // node per URL): answers can carry tens of thousands of URLs.
  std::vector<std::string> out;
  out.reserve(urls.size());
  std::size_t slots = 16;
  while (slots < urls.size() * 2) slots *= 2;
  std::vector<std::uint32_t> table(slots, 0);  // 0: free; else index in `out` + 1
  const std::hash<std::string_view> hash;
  for (const std::string* u : urls) {
    if (u->empty()) continue;
    std::size_t at = hash(*u) & (slots - 1);
    bool fresh = true;
    while (table[at] != 0) {
      if (out[table[at] - 1] == *u) {
        fresh = false;
        break;
      }
      at = (at + 1) & (slots - 1);
    }
    if (!fresh) continue;
    out.push_back(*u);
    table[at] = static_cast<std::uint32_t>(out.size());
  }
  return out;
}

}  // namespace morvat::generation
