#pragma once
// Prompt-library lookups and the readers of preset prompt templates written in Markdown.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::helpers {

// `text` with each run of characters other than A-Z a-z 0-9 "_" "-" replaced by one "_", cut to
// `max_length` characters: the id rule of prompt libraries, templates and categories.
std::string clean_prompt_id(std::string_view text, std::size_t max_length);

// A category id of 1 to 40 characters from A-Z a-z 0-9 "_" "-" (each run of other characters
// becomes one "_"); empty gives "custom", and so do "my", "mine" and "personal".
std::string normalize_prompt_category_id(const Json& category = "custom");

// The six default categories, a fresh list on every call: view, storyboard, character, product,
// lighting, custom, each {"id", "name"}.
Json defaultPromptTemplateCategories();

// The library named by `library_id` (else by the document's active_library_id), else the first
// library. Callers that need exactly the named one compare ids. The record inside the document;
// nullptr when the document is not an object or has no library.
Json* find_prompt_library(Json& data, std::string_view library_id = {});
const Json* find_prompt_library(const Json& data, std::string_view library_id = {});

// "lighting", "view", "character", "product" or "storyboard" from the preset's name and scene.
std::string prompt_template_category(std::string_view name, std::string_view scene);

// The trimmed content of the "### <title>" sub-section of a preset block (the code inside its
// first fenced block when it has one); "" when there is no such sub-section.
std::string extract_prompt_template_section(std::string_view block, std::string_view title);

}  // namespace morvat::helpers
