#pragma once
// Pieces for a reader that walks a document through a json::View and writes its answer's compact
// text itself, building nothing it does not show (kept apart from core/json.hpp, which nearly
// every file includes).
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::json {

// Calls `each` with the members of an object as parse keeps them: in order, a key given twice
// once, at its first place, with its later value. Never called for any other value.
void each_member(const View& object, const std::function<void(std::string_view key, const View& value)>& each);

// Appends `text` as a JSON string, exactly as dump_compact writes a string holding it.
void dump_text_into(std::string& out, std::string_view text);

}  // namespace morvat::json
