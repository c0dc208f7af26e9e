/*
 * Keeps the fields in one ordered list that every lookup scans from the front, comparing names
 * without ASCII case, so the first match decides what find and get return.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace morvat::http {

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  // An existing field is overwritten where it stands, so it keeps its place and its original
  // spelling of the name.
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return text::iequals_ascii(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Drop any later duplicates so exactly one field remains.
  auto tail = std::remove_if(std::next(it), fields_.end(),
                             [&](const Field& f) { return text::iequals_ascii(f.first, name); });
  fields_.erase(tail, fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals_ascii(f.first, name); });
}

// The pointer leads into the list itself, so adding, setting or removing fields can leave it
// dangling.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (text::iequals_ascii(f.first, name)) return &f.second;
  return nullptr;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  const auto* v = find(name);
  // The fallback is for an absent field only; a field with an empty value returns that empty
  // value.
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (text::iequals_ascii(f.first, name)) out.push_back(f.second);
  return out;
}

}  // namespace morvat::http
