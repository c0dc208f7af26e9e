/*
 * Settles which device id this installation reports and keeps it on disk. identify loads, chooses
 * and saves while holding the mutex: a usable stored id wins, then the caller's legacy id, then a
 * new one. load and save take no lock themselves, so identify can call them while it holds the
 * mutex.
 */
#include "cloud/device_identity.hpp"

#include "cloud/json_file.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"

namespace morvat::cloud {

std::string valid_device_identity(const Json* value) {
  if (value == nullptr || value::is_empty(*value)) return "";
  const std::string id(text::trim(value->is_string() ? value->get_ref<const std::string&>()
                                                      : value::text_form(*value)));
  if (id.empty() || text::cp_length(id) > 160) return "";
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so testing bytes finds only real
  // control characters. A signed char would make those bytes negative and refuse them.
  for (unsigned char c : id) {
    if (c < 0x20) return "";
  }
  return id;
}

Json DeviceIdentityStore::load() const {
  const std::optional<Json> stored = read_json_object(path());
  if (!stored) return Json::object();
  const std::string id = valid_device_identity(value::get(*stored, "device_id"));
  if (id.empty()) return Json::object();
  const Json* created = value::get(*stored, "created_at");
  const Json* version = value::get(*stored, "version");
  // A missing time or version does not make a stored id unusable; defaults fill in.
  return Json{{"device_id", id},
              {"created_at", created ? *created : Json("")},
              {"version", version ? *version : Json(1)}};
}

Json DeviceIdentityStore::save(const std::string& device_id) {
  const Json record{{"device_id", device_id},
                    {"created_at", timeutil::utc_isoformat(timeutil::Clock::now(), true)},
                    {"version", 1}};
  write_private_json(path(), record);
  return record;
}

Json DeviceIdentityStore::identify(const Json* payload) {
  std::lock_guard lock(mutex_);
  const Json stored = load();
  if (stored.contains("device_id")) {
    return Json{{"device_id", stored["device_id"]}, {"source", "stable_file"}, {"version", stored["version"]}};
  }
  const std::string legacy =
      valid_device_identity(payload ? value::get(*payload, "legacy_device_id") : nullptr);
  const std::string id = legacy.empty() ? "desktop-" + ids::uuid4() : legacy;
  // An unusable file is kept aside before it is replaced.
  const std::filesystem::path file = path();
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone also counts as an
  // existing file.
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) keep_corrupt_copy(file);
  const Json record = save(id);
  return Json{{"device_id", id},
              {"source", legacy.empty() ? "new_identity" : "legacy_migration"},
              {"version", record["version"]}};
}

}  // namespace morvat::cloud
