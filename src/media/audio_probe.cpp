/*
 * Measures how long a stored audio file plays by running ffprobe on it and parsing the number it
 * prints. An unusable value, file or result gives nullopt, while a shortage of system resources is
 * passed on to the caller.
 */
#include "media/audio_probe.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "media/store.hpp"
#include "platform/process.hpp"

namespace morvat::media {

std::optional<double> probe_local_audio_duration_seconds(const Locations& loc, const Json& value,
                                                         const AudioProbeOptions& options) {
  if (!value.is_string()) return std::nullopt;
  const auto path = output_file_from_url(loc, value.get_ref<const std::string&>());
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;

  const char* own_path = std::getenv("PATH");
  // The search uses the PATH the child will run with: the one in `options.env` when given, else
  // this process's own, with an unset variable read as empty.
  const std::string search = options.env ? platform::path_from_envp(*options.env) : (own_path ? own_path : "");
  const auto ffprobe = platform::find_executable("ffprobe", search);
  if (!ffprobe) return std::nullopt;

  platform::ProcessOptions run;
  // The output options drop the section wrapper and the key, leaving a bare number such as "12.5"
  // that can be parsed after trimming.
  run.argv = {ffprobe->string(), "-v", "error", "-show_entries", "format=duration",
              "-of", "default=noprint_wrappers=1:nokey=1", path->string()};
  run.env = options.env;
  run.timeout = options.timeout;
  try {
    const platform::ProcessResult result = platform::run_process(run);
    if (!result.ok()) return std::nullopt;
    const auto seconds = num::parse_float(text::trim(result.out));
    // Text that is no number, such as "N/A", fails the first test; the others keep infinities,
    // NaN, zero and negative lengths from the caller.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
    return seconds;
  } catch (const platform::ResourceShortage&) {
    // No process or descriptor for ffprobe says nothing of the file: the caller's request is
    // refused rather than sent on with its length unchecked.
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // could not start
  }
}

}  // namespace morvat::media
