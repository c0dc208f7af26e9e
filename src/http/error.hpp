#pragma once
// The HTTP layer's name for the client-facing failure; the type itself lives in core so that lower
// layers can raise it without including the server.
#include "core/error.hpp"

namespace morvat::http {

using HeaderList = morvat::HeaderList;
using Error = morvat::Error;

}  // namespace morvat::http
