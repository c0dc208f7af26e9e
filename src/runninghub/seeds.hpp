#pragma once
// Seeds folded into the unsigned 32-bit range before a task is sent (one value, every seed-like
// value of a workflow document, the seed-like items of a nodeInfoList), and random values for
// number fields that the user marked as random. Pure apart from the shared random source.
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "core/json.hpp"

namespace morvat::runninghub {

inline constexpr std::uint64_t kSeedUint32Max = 4294967295ULL;

// One process-wide pseudo-random source, safe to draw from on any thread; seedable for tests.
class RandomSource {
 public:
  RandomSource();  // seeded from the system's entropy
  explicit RandomSource(std::uint64_t seed) : engine_(seed) {}
  // A uniform double in [0, 1).
  double unit();

 private:
  std::mutex lock_;
  std::mt19937_64 engine_;
};

// A value in 0..4294967295 as it is (the very value: 12.7 stays 12.7, a text keeps its blanks);
// a number or a decimal text outside it, truncated toward zero, folded exactly into
// 1..4294967295 as ((|n| - 1) mod 4294967295) + 1, a text giving text and a number an integer.
// Booleans, null, objects, arrays, non-numeric texts and infinities come back unchanged.
Json normalize_seed_uint32(const Json& value);

// A new document in which every scalar under a seed-like key (directly, or in arrays below it) is
// folded; an object's own keys decide inside it.
Json sanitize_seed_like_workflow_values(const Json& value, const std::string& parent_key = "");

// New copies of the object items (others dropped); items whose fieldName, label or note is
// seed-like get their fieldValue folded (a missing one becomes null).
Json sanitize_runninghub_node_info_list(const Json& items);

// A random value for the field within its min and max (defaults 0 and 999999, or 4294967295 for
// a seed-like field, which also stays within 0..4294967295), snapped to its step (default 1) and
// never above the upper bound. Whole bounds and step give an integer text, else the shortest
// float text. A bound or step that is infinite or not a number takes its default.
std::string rh_random_field_value(const Json& field, RandomSource& random);

}  // namespace morvat::runninghub
