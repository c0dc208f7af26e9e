#include "providers/store.hpp"

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/files_paired.hpp"
#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/protocols.hpp"
#include "models/settings.hpp"
#include "providers/builtins.hpp"
#include "providers/entries.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVertexTokenEnv = "VERTEX_AI_ACCESS_TOKEN";

void add_key_fields(Json& out, std::string_view prefix, const std::string& key, const std::string& env) {
  out["has_" + std::string(prefix)] = !key.empty();
  out[std::string(prefix) + "_preview"] = keys::mask_secret(key);
  out[std::string(prefix) + "_env"] = env;
}

}  // namespace

ProviderStore::ProviderStore(const Config& config, std::mutex& global_config_lock, ProviderOptions options,
                             diagnostics::LineSink console, WorkflowCompletion workflow_completion)
    : config_(config),
      lock_(global_config_lock),
      options_(std::move(options)),
      static_files_(StaticRunningHubFiles::of(config.locations())),
      data_dir_(config.locations().data_dir),
      file_(config.locations().api_providers_file),
      console_(std::move(console)),
      workflow_completion_(std::move(workflow_completion)) {}

Json ProviderStore::default_api_providers() const {
  return providers::default_api_providers(options_, *config_.settings());
}

Json ProviderStore::merge_default_api_providers(const Json& providers) const {
  return providers::merge_default_api_providers(providers, default_api_providers(),
                                                load_static_runninghub_provider(), static_files_);
}

std::optional<Json> ProviderStore::load_static_runninghub_provider() const {
  return providers::load_static_runninghub_provider(static_files_, options_, console_);
}

Json ProviderStore::preserve_runninghub_hidden_overrides(const Json& provider) const {
  return providers::preserve_runninghub_hidden_overrides(static_files_, options_, console_, provider);
}

namespace {
// The innermost hold of this thread.
thread_local ProviderStore::HeldLoad* innermost_hold = nullptr;
}  // namespace

ProviderStore::HeldLoad* ProviderStore::HeldLoad::of(const ProviderStore& store) noexcept {
  for (HeldLoad* hold = innermost_hold; hold != nullptr; hold = hold->outer_) {
    if (hold->store_ == &store) return hold;
  }
  return nullptr;
}

ProviderStore::HeldLoad::HeldLoad(const ProviderStore& store) {
  if (of(store) != nullptr) return;  // the outer hold's list serves
  store_ = &store;
  outer_ = innermost_hold;
  innermost_hold = this;
}

ProviderStore::HeldLoad::~HeldLoad() {
  if (store_ != nullptr) innermost_hold = outer_;
}

std::shared_ptr<const Json> ProviderStore::shared_api_providers() const {
  HeldLoad* hold = HeldLoad::of(*this);
  if (hold == nullptr) return std::make_shared<const Json>(load(false));
  if (!hold->list_) hold->list_ = std::make_shared<const Json>(load(false));
  return hold->list_;
}

Json ProviderStore::load_api_providers() const {
  return HeldLoad::of(*this) != nullptr ? *shared_api_providers() : load(false);
}

Json ProviderStore::load(bool lock_held) const {
  Json builtins = default_api_providers();
  files::StoreFile found;
  {
    // A failure of the storage escapes here, before anything is decided about the file: the
    // request fails, and no change is made on the built-ins in the user's list's place.
    std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
    if (!lock_held) guard.lock();
    found = files::read_store_file(file_);
  }
  if (found.found == files::StoreFile::Found::Nothing) {
    last_load_failed_ = false;
    return merge_default_api_providers(builtins);
  }
  try {
    if (found.found == files::StoreFile::Found::NotAFile) throw std::runtime_error("the provider file is no regular file");
    const std::string& bytes = found.bytes;
    if (!text::is_valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8 text");
    // The file's entries are a function of its bytes alone: the last ones are kept with the bytes
    // they came from and serve while the file holds the same bytes (most loads).
    std::shared_ptr<const Json> entries;
    {
      std::lock_guard<std::mutex> memo(memo_lock_);
      if (memo_entries_ && memo_bytes_ == bytes) entries = memo_entries_;
    }
    if (!entries) {
      const Json doc = files::parse_store_text(bytes);
      Json normalised = Json::array();
      if (doc.is_array()) {
        for (const Json& item : doc) {
          if (item.is_object()) normalised.push_back(normalize_provider(item, options_));
        }
      } else if (!doc.is_object() && !doc.is_string()) {
        throw std::runtime_error("the provider file holds " + value::text_form(doc) + ", not a list");
      }
      entries = std::make_shared<const Json>(std::move(normalised));
      std::lock_guard<std::mutex> memo(memo_lock_);
      memo_bytes_ = bytes;
      memo_entries_ = entries;
    }
    Json merged = merge_default_api_providers(entries->empty() ? builtins : *entries);
    last_load_failed_ = false;
    return merged;
  } catch (const std::bad_alloc&) {
    throw;  // a shortage, not a verdict on the file
  } catch (const std::system_error&) {
    throw;  // the storage failed (the RunningHub definition): the same
  } catch (const std::exception& e) {
    if (console_) console_(std::string("加载 API 平台配置失败: ") + e.what());
    last_load_failed_ = true;
    return builtins;
  }
}

void ProviderStore::save_api_providers(const Json& providers) const {
  // Written out first: a value that cannot be serialised fails before the file is touched.
  const std::string text = json::dump_pretty(providers, 2);
  fs::create_directories(data_dir_);
  std::lock_guard<std::mutex> guard(lock_);
  write_locked(text);
}

Json ProviderStore::update(const std::function<Json(const Json& providers)>& change) const {
  fs::create_directories(data_dir_);
  std::lock_guard<std::mutex> guard(lock_);
  Json next = change(load(true));
  write_locked(json::dump_pretty(next, 2));
  return next;
}

void ProviderStore::write_locked(const std::string& text) const {
  // keep_backup copies what it reads whole; when the file cannot be read now it throws, and the
  // write does not happen.
  std::optional<fs::path> kept;
  if (last_load_failed_) kept = files::keep_backup_if_present(file_);
  try {
    // The provider list is the second file of the saves of API/.env and of the RunningHub
    // workflow store (files::PairedFile).
    files::PairedFile::write_partner(file_, text);
  } catch (...) {
    // The file is still the one kept: a failed save leaves no copy of it behind.
    if (kept) files::take_back_backup(file_, *kept);
    throw;
  }
  last_load_failed_ = false;
}

Json ProviderStore::public_provider(const Json& provider) const {
  Json entry = provider;
  const std::string id = detail::member_of(provider, "id");
  if (id == "runninghub" && workflow_completion_) {
    try {
      entry = workflow_completion_(provider);
    } catch (...) {
      entry = provider;  // the stored workflows are shown as they are
    }
  }
  const std::string protocol = helpers::provider_protocol(entry);
  std::string key;
  std::string key_env;
  if (protocol == "gemini-vertex") {
    // For Vertex AI the settings file wins over the environment.
    key = config_.read_api_env_value(kVertexTokenEnv);
    if (key.empty()) key = config_.env().value(kVertexTokenEnv);
    key_env = kVertexTokenEnv;
  } else {
    key = keys::provider_env_key_value(config_, id);
    key_env = keys::provider_key_env(id);
  }
  Json out = entry.is_object() ? entry : Json::object();
  add_key_fields(out, "key", key, key_env);
  if (id == "runninghub") {
    add_key_fields(out, "wallet_key", keys::runninghub_wallet_key_value(config_), keys::runninghub_wallet_key_env());
  }
  if (id == "volcengine") {
    add_key_fields(out, "volcengine_access_key", keys::volcengine_access_key_value(config_),
                   keys::volcengine_access_key_env());
    add_key_fields(out, "volcengine_secret_key", keys::volcengine_secret_key_value(config_),
                   keys::volcengine_secret_key_env());
    out["volcengine_project_name"] =
        detail::member_or(entry, "volcengine_project_name", Json(models::VOLCENGINE_DEFAULT_PROJECT_NAME));
    out["volcengine_region"] = detail::member_or(entry, "volcengine_region", Json(models::VOLCENGINE_DEFAULT_REGION));
  }
  return out;
}

Json ProviderStore::public_api_providers() const {
  Json out = Json::array();
  for (const Json& entry : load_api_providers()) out.push_back(public_provider(entry));
  return out;
}

}  // namespace morvat::providers
