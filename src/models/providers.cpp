/*
 * Defines the provider entry and connection test records declared in the header.
 */
#include "models/providers.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

MORVAT_RECORD_DEFINE(ApiProviderPayload)
MORVAT_RECORD_DEFINE(TestConnectionPayload)

}  // namespace morvat::models
