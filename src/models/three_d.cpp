/*
 * Builds the modelling record's field table and instantiates its validation and output.
 */
#include "models/three_d.hpp"

#include "models/schema_impl.hpp"

namespace morvat::models {

MORVAT_RECORD_DEFINE(ThreeDModelingRequest)

}  // namespace morvat::models
