/*
 * Builds the update and rollback tables and instantiates their validation and output.
 */
#include "models/update.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

MORVAT_RECORD_DEFINE(UpdateRequest)
MORVAT_RECORD_DEFINE(RollbackRequest)

}  // namespace morvat::models
