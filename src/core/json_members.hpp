#pragma once
// An object's members through a json::View, for a reader that walks a document's values without
// building them (kept apart from core/json.hpp, which nearly every file includes).
#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace morvat::json {

// Calls `each` with the members of an object as parse keeps them: in order, a key given twice
// once, at its first place, with its later value. Never called for any other value.
void each_member(const View& object, const std::function<void(std::string_view key, const View& value)>& each);

}  // namespace morvat::json
