#pragma once
// The playing time of a stored audio file, measured with ffprobe.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/locations.hpp"

namespace morvat::media {

struct AudioProbeOptions {
  // The child's whole environment ("NAME=value"); ffprobe is looked up on its PATH. nullopt: this
  // process's environment.
  std::optional<std::vector<std::string>> env;
  std::chrono::milliseconds timeout{20'000};
};

// Seconds of the stored file a local media URL names; nullopt when it names no regular file,
// ffprobe is missing, fails, runs past the time-out (its process group is killed and reaped) or
// prints no finite number above 0. Throws platform::ResourceShortage when ffprobe cannot be
// started for want of a process or descriptor: that says nothing of the file.
std::optional<double> probe_local_audio_duration_seconds(const Locations& loc, const Json& value,
                                                         const AudioProbeOptions& options = {});

}  // namespace morvat::media
