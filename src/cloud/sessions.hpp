#pragma once
// Cloud sessions: the cloud access token never reaches the browser. It is kept protected for
// this user in the session store under a random session id, and the browser holds only that id
// in an HttpOnly cookie sent back to /api/commercial alone.
//
// Store: one compact JSON object, session id -> {"token_dpapi": Base64 of the protected token,
// "created_at": UTC ISO time}, in creation order, mode 0600. Load, change and save run under one
// lock. Lookups read a copy kept in memory while the file is unchanged on disk (same size, time
// and inode), so a store of many sessions costs one stat per request.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/response.hpp"
#include "platform/data_protector.hpp"

namespace morvat::cloud {

inline constexpr std::string_view kCommercialSessionCookie = "morvat-commercial-session";
inline constexpr int kCommercialSessionMaxAgeSeconds = 2592000;
inline constexpr std::string_view kSessionProtectionPurpose = "Morvat Commercial Session";

// The token could not be protected, or the store could not be written.
struct SessionStorageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SessionStore {
 public:
  // `store_path` is asked at every use (the place follows the environment).
  SessionStore(std::function<std::filesystem::path()> store_path,
               platform::DataProtector& protector)
      : store_path_(std::move(store_path)), protector_(&protector) {}

  std::filesystem::path path() const { return store_path_(); }

  // The whole store; an unusable store is empty. A store the storage fails to give throws
  // std::system_error (as do the calls below): it is neither empty nor replaced.
  Json load();
  // Writes the whole map in place of the store. Throws std::system_error.
  void save(const Json& sessions);

  // Base64 of the protected token. Throws SessionStorageError (an empty token included).
  std::string protect(std::string_view token);
  // The token, or "" for a value that is not strict Base64, not our blob, or not UTF-8.
  std::string unprotect(std::string_view value);

  // Stores the token under a new id (64 lower-case hex) and returns the id. Throws
  // SessionStorageError or std::system_error; then nothing was stored.
  std::string create(std::string_view access_token);
  // The token of that session, or "" when there is none usable. Never changes the store.
  std::string token(std::string_view session_id);
  // Drops the session if it exists (the store is written only then). Throws std::system_error.
  void remove(std::string_view session_id);

  // Tests swap the protector (one that fails) before requests arrive.
  void set_protector(platform::DataProtector& protector) { protector_ = &protector; }

 private:
  // The store as it is on disk now, from memory while the file is unchanged.
  const Json& view_locked(const std::filesystem::path& file, bool* corrupt);
  void save_locked(const std::filesystem::path& file, const Json& sessions, bool corrupt);

  std::function<std::filesystem::path()> store_path_;
  platform::DataProtector* protector_;
  std::mutex mutex_;
  // The last store read or written, and what the file looked like then.
  struct Cached {
    std::filesystem::path file;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = -1;
    std::uint64_t inode = 0;
    Json sessions;
  };
  std::optional<Cached> cache_;
};

// A bridge answer that sets the session cookie (`session_id` not empty: Max-Age 2592000,
// HttpOnly, SameSite=lax, Path=/api/commercial, no Secure) or clears it (empty value, Max-Age 0).
http::Response commercial_session_response(const Json& content, std::string_view session_id = {},
                                           int status = 200);

}  // namespace morvat::cloud
