#pragma once
// Self-update bodies.
#include "models/schema.hpp"

namespace morvat::models {

// POST /api/update-from-github; the body may be left out (every default then applies).
#define MORVAT_FIELDS_UpdateRequest(X) \
  X(auto_restart, Bool, false)         \
  X(restart_delay, Int, 3)             \
  X(source, Text, "github")            \
  X(fallback, Bool, true)               \
  X(allow_downgrade, Bool, false)
MORVAT_RECORD(UpdateRequest)

// POST /api/update-rollback; the body is required.
#define MORVAT_FIELDS_RollbackRequest(X) \
  X(name, Text, "")                      \
  X(auto_restart, Bool, false)           \
  X(restart_delay, Int, 3)
MORVAT_RECORD(RollbackRequest)

}  // namespace morvat::models
