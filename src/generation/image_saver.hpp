#pragma once
// Keeping what a provider produced: a generated image (base64, a stored file, or a remote URL)
// composited with its base outside the mask, restored to a target size, held to its ratio and
// stored as a new file in the results folder; and a remote video copied there. Both block their
// caller (downloads, decoding, encoding): run them on a worker or background thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat {
class Config;
struct Locations;
}
namespace morvat::http {
class Client;
}

namespace morvat::generation {

struct MediaSaveDeps {
  const Config& config;                           // the media folders, the video time-out
  http::Client& client;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  const std::atomic<bool>* cancel = nullptr;      // aborts a download in flight
  // This server's port: picture and video URLs an outside answer names pass the URL guard with
  // it (never link-local, never this server), at every hop.
  int server_port;
};

struct ImageSaveOptions {
  std::string prefix = "online_";   // accepted, no effect
  std::string category = "output";  // the storage kind
  std::string size{};                 // the requested size, for the ratio gate
  std::string quality{};
  std::string provider_name{};
  std::string model{};
  Json base_ref{};                    // base and mask of a masked edit (null: none)
  Json mask_ref{};
  std::string target_size{};          // restore to this size ("": keep the provider's)
  std::string expected_aspect_ratio{};
  // Stores the picture whatever its ratio (a batch slot that already failed its ratio check twice
  // keeps its image); it must still decode.
  bool skip_ratio_check = false;
};

// Stores the image of an image result {"type", "value", "mime_type"?} and returns its local URL
// (a local URL input comes back as it is, its file rewritten in place only after a mask composite
// or a resize; a "data:image/" URL is the picture itself, decoded like base64 under the type its
// header names). On success the result gains, in order, actual_size, provider_size,
// postprocess_size, saved_mime, jpeg_quality, color_conversion and resize_applied. The extension
// follows the declared type or the Content-Type (".jpg", ".webp", else ".png"); the bytes are never
// converted to match it. Throws Error 502 from the ratio gate (nothing written, no key added;
// skip_ratio_check leaves only its decoding check); when the image library finds no thread,
// descriptor or memory for the gate's decoding or the size probe, the picture is stored
// unmeasured (actual_size and provider_size ""), for a mask composite unmasked, for a size
// restoration at its own size (the keys as without a target_size): never refused once answered;
// a failed download is Error 502 "下载或校验上游图片失败：<error>" after the console line
// "保存上游图片失败: <error>" (the error cut to 300 characters: a URL of megabytes is not quoted
// whole), a downloaded picture that cannot be stored is the storage's error (507 for a full
// disk, no paths in the reply); bad base64 (in a data URL too) and file errors reach the caller
// as they are. A remote picture is bounded like every remote media file
// (helpers::kRemoteMediaMaxBytes) and asked for without transfer compression.
std::string save_ai_image_to_output(const MediaSaveDeps& deps, Json& image_data, const ImageSaveOptions& options = {});

// Copies a finished video into the results folder (streamed to a temporary file there, claimed
// under a new "VID-..." name) and returns its local URL. "" for an empty URL; a local URL comes
// back as it is. The extension is the URL path's ".webm"/".mov"/".mp4", else by Content-Type
// ("webm", "quicktime"/"mov"), else ".mp4". Redirects are not followed; the URL passes the URL
// guard, and the file is bounded like every remote media file. Any failure prints
// "保存上游视频失败: <error>" (cut to 300 characters) and returns the URL unchanged (no partial
// file stays).
std::string save_remote_video_to_output(const MediaSaveDeps& deps, std::string_view url,
                                        std::string_view prefix = "video_", std::string_view category = "output");

// The pictures a piece of work stored anew while no record names them yet. Work that fails
// before its record is kept removes them (discard_all), and a picture noted after that is removed
// at once, so no picture stays that no record names. Safe to share between threads.
class SavedPictures {
 public:
  explicit SavedPictures(std::function<void(std::string_view url)> discard) : discard_(std::move(discard)) {}

  // Notes the URL a save gave for the picture the answer named `named`; a local picture the
  // answer itself named comes back as it was and is not the work's to remove.
  void stored(const std::string& url, std::string_view named = {});
  void discard_all();

 private:
  void remove(std::string_view url) const noexcept;

  std::function<void(std::string_view)> discard_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
  bool discarding_ = false;
};

// Removes the pictures on every way out but the one that set `recorded` (its record was written).
struct UnlessRecorded {
  explicit UnlessRecorded(std::shared_ptr<SavedPictures> saved) : pictures(std::move(saved)) {}
  std::shared_ptr<SavedPictures> pictures;
  bool recorded = false;
  UnlessRecorded(const UnlessRecorded&) = delete;
  UnlessRecorded& operator=(const UnlessRecorded&) = delete;
  ~UnlessRecorded() {
    if (!recorded) pictures->discard_all();
  }
};

// The text an image result names (its "value"; "" when it has none), where it stands: a picture
// carried as base64 or a data URL may be hundreds of megabytes.
std::string_view image_value(const Json& image);

// Removes the stored result file a local URL names (the `discard` of SavedPictures in the
// program); other URLs and a file already gone are left alone.
void discard_stored_picture(const Locations& loc, std::string_view url);

// The pictures a work stores in `loc`'s folders, removed with discard_stored_picture (`loc`
// outlives them).
std::shared_ptr<SavedPictures> saved_pictures_in(const Locations& loc);

}  // namespace morvat::generation
