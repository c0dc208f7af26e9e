// The program's post-build steps of the enhanced attempt.
#include "three_d/pipeline.hpp"

namespace morvat::three_d {

PostBuildSteps post_build_steps() {
  // The renders, the geometry check and the comparison are not wired yet: without them the
  // enhanced attempt gives way to the basic path after its build.
  return {};
}

}  // namespace morvat::three_d
