#pragma once
// The 422 reply to a request whose parameters or body failed validation: one readable Chinese
// text for the user, a line per failure, and the failure items themselves.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::models {

// One line per failure item, joined with "\n", naming the field by its label (FIELD_LABELS) or
// its own name; "请求参数不正确。" when no line results (an empty, absent or non-array list).
// Pure.
std::string friendly_validation_error(const Json& items);

// {"detail": friendly_validation_error(items), "errors": items}, each item without its "input"
// (the rejected value may be a secret or a whole upload; replies and logs never echo it).
Json validation_error_reply(const Json& items);

}  // namespace morvat::models
