#pragma once
// The readable text of the 422 reply to a request whose parameters or body failed validation:
// one Chinese line per failure. The HTTP server takes it as its validation formatter and
// answers {"detail": text, "errors": items without "input"}.
#include <string>

#include "core/json.hpp"

namespace morvat::models {

// One line per failure item, joined with "\n", naming the field by its label (FIELD_LABELS) or
// its own name; "请求参数不正确。" when no line results (an empty, absent or non-array list).
// Pure.
std::string friendly_validation_error(const Json& items);

}  // namespace morvat::models
