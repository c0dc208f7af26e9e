#pragma once
// The installation's stable device id in device.json: {"device_id", "created_at", "version"},
// compact. The first call without a usable stored id adopts the front end's legacy id once, or
// makes "desktop-" + a UUID. Reading, deciding and writing run under one lock, so two first calls
// at once agree on one id.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/json.hpp"

namespace morvat::cloud {

// The id rule: unset values give ""; others as text (a number in decimal), trimmed; empty, over
// 160 characters or holding a character below U+0020 gives "".
std::string valid_device_identity(const Json* value);

class DeviceIdentityStore {
 public:
  explicit DeviceIdentityStore(std::function<std::filesystem::path()> file)
      : file_(std::move(file)) {}

  std::filesystem::path path() const { return file_(); }

  // {"device_id", "created_at", "version"} of a usable stored id, else an empty object. A file
  // the storage fails to give throws std::system_error (so identify makes no new id over it).
  Json load() const;
  // Writes a new file for `device_id` (already valid) and returns the record. Throws
  // std::system_error; the old file stays and no temporary file is left.
  Json save(const std::string& device_id);

  // The route's answer {"device_id", "source", "version"} for the request's JSON object
  // (nullptr: no body).
  Json identify(const Json* payload);

 private:
  std::function<std::filesystem::path()> file_;
  std::mutex mutex_;
};

}  // namespace morvat::cloud
