/*
 * Keeps cloud access tokens in a JSON file, each one protected and filed under a random id that
 * stands in for it. Reads go through view_locked, which parses the file again only when its
 * identity has changed; create and remove edit a copy of that view and hand it to save_locked,
 * which writes it and makes it the new cache. The mutex is held across each such read, edit and
 * write, since the _locked methods take no lock themselves.
 */
#include "cloud/sessions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "cloud/json_file.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"

namespace morvat::cloud {

namespace fs = std::filesystem;

namespace {

struct FileIdentity {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
};

// Nothing there, or the file's identity. A look the system refuses otherwise is thrown: a store
// taken for missing would be written over with the new session alone.
FileIdentity identify(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw std::system_error(errno, std::generic_category(), "cannot look at " + file.string());
  }
  // Seconds and nanoseconds join into one number: 5 s and 20 ns give 5000000020.
  return {true, static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// The caller holds mutex_. The reference points into cache_ or at the shared empty object, so it
// must be copied or finished with before the lock is released or cache_ is reset.
const Json& SessionStore::view_locked(const fs::path& file, bool* corrupt) {
  static const Json kEmpty = Json::object();
  // Taken before the read: if the file is replaced in between, the cache holds the older identity,
  // and the next call sees a difference and reads again. The other order could pin old contents to
  // a new identity.
  const FileIdentity id = identify(file);
  if (corrupt) *corrupt = false;
  if (!id.exists) {
    cache_.reset();
    return kEmpty;
  }
  if (cache_ && cache_->file == file && cache_->size == id.size && cache_->mtime_ns == id.mtime_ns &&
      cache_->inode == id.inode) {
    return cache_->sessions;
  }
  cache_.reset();
  bool present = false;
  std::optional<Json> sessions = read_json_object(file, &present);
  if (!sessions) {
    if (corrupt) *corrupt = present;
    return kEmpty;
  }
  cache_ = Cached{file, id.size, id.mtime_ns, id.inode, std::move(*sessions)};
  return cache_->sessions;
}

void SessionStore::save_locked(const fs::path& file, const Json& sessions, bool corrupt) {
  if (corrupt) keep_corrupt_copy(file);
  // Dropped before the write, so that a write that throws leaves no cached map to answer for a
  // file in doubt.
  cache_.reset();
  write_private_json(file, sessions);
  const FileIdentity id = identify(file);
  if (id.exists) cache_ = Cached{file, id.size, id.mtime_ns, id.inode, sessions};
}

Json SessionStore::load() {
  std::lock_guard lock(mutex_);
  return view_locked(path(), nullptr);
}

void SessionStore::save(const Json& sessions) {
  std::lock_guard lock(mutex_);
  save_locked(path(), sessions, false);
}

std::string SessionStore::protect(std::string_view token) {
  if (token.empty()) throw SessionStorageError("Windows secure session storage is unavailable");
  try {
    return base64::encode(protector_->protect(token));
  } catch (const platform::DataProtectionError& e) {
    throw SessionStorageError(e.what());
  }
}

std::string SessionStore::unprotect(std::string_view value) {
  const std::optional<std::string> blob = base64::decode_strict(value);
  if (!blob || blob->empty()) return "";
  std::optional<std::string> plain = protector_->unprotect(*blob);
  if (!plain) return "";
  if (!text::is_valid_utf8(*plain)) {
    // The refused plaintext is wiped before its memory is given back.
    crypto::cleanse(*plain);
    return "";
  }
  return std::move(*plain);
}

std::string SessionStore::create(std::string_view access_token) {
  const std::string id = ids::uuid4_hex() + ids::uuid4_hex();
  std::lock_guard lock(mutex_);
  const fs::path file = path();
  bool corrupt = false;
  Json sessions = view_locked(file, &corrupt);
  Json record = Json::object();
  // If protect throws, only this local copy is lost: the file has not been written yet.
  record["token_dpapi"] = protect(access_token);
  record["created_at"] = timeutil::utc_isoformat(timeutil::Clock::now(), true);
  sessions[id] = std::move(record);
  save_locked(file, sessions, corrupt);
  return id;
}

std::string SessionStore::token(std::string_view session_id) {
  if (session_id.empty()) return "";
  std::string protected_token;
  {
    std::lock_guard lock(mutex_);
    const Json& sessions = view_locked(path(), nullptr);
    const Json* record = value::get(sessions, session_id);
    if (record == nullptr || !record->is_object()) return "";
    const Json* value = value::get(*record, "token_dpapi");
    if (value == nullptr || !value->is_string()) return "";
    // Copied out under the lock, so that the decryption below runs without holding up other
    // sessions.
    protected_token = value->get<std::string>();
  }
  return unprotect(protected_token);
}

void SessionStore::remove(std::string_view session_id) {
  if (session_id.empty()) return;
  std::lock_guard lock(mutex_);
  const fs::path file = path();
  const Json& current = view_locked(file, nullptr);
  if (!current.contains(session_id)) return;
  // A copy is needed: `current` may live in cache_, which save_locked resets before it writes.
  Json sessions = current;
  sessions.erase(std::string(session_id));
  save_locked(file, sessions, false);
}

http::Response commercial_session_response(const Json& content, std::string_view session_id,
                                           int status) {
  http::Response reply = http::Response::json(content, status);
  std::string cookie(kCommercialSessionCookie);
  if (!session_id.empty()) {
    cookie += "=" + std::string(session_id) + "; HttpOnly; Max-Age=" +
              std::to_string(kCommercialSessionMaxAgeSeconds) + "; Path=/api/commercial; SameSite=lax";
  } else {
    // Same name and Path as the cookie set above, since a browser replaces a cookie only when
    // these match.
    cookie += "=; Max-Age=0; Path=/api/commercial; SameSite=lax";
  }
  reply.add_header("set-cookie", std::move(cookie));
  return reply;
}

}  // namespace morvat::cloud
