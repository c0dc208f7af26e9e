/*
 * Declares the body of a modelling job as one field list that yields both the struct and its
 * table. No field is required, so {} is valid and gives outputs ["glb"].
 */
#pragma once
// 3D modelling job body.
#include <string>
#include <vector>

#include "models/schema.hpp"

namespace morvat::models {

// POST /api/3d-modeling/jobs: "Provider-neutral request for the isolated Blender modeling POC."
#define MORVAT_FIELDS_ThreeDModelingRequest(X)                   \
  X(task_type, Text, "THREE_D_MODELING")                         \
  X(prompt, Text, "")                                            \
  X(reference_image, Text, "")                                   \
  X(reference_images, TextList, Empty{})                         \
  X(product_category, Text, "")                                  \
  X(known_dimensions, Object, Empty{})                           \
  X(quality, Text, "standard")                                   \
  X(outputs, TextList, (std::vector<std::string>{"glb"}))        \
  X(execution_backend, Text, "blender")
// The field list must be defined above, as the macro finds it by the record's name.
MORVAT_RECORD(ThreeDModelingRequest)

}  // namespace morvat::models
