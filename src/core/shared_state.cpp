/*
 * Implements the locked accessors of the shared state: the set-once poster through which threads
 * reach the loop, and the release listing cache.
 */
#include "core/shared_state.hpp"

#include "core/ids.hpp"

namespace morvat {

bool EventLoopHandle::set(Poster poster) {
  std::lock_guard lock(mutex_);
  if (poster_ || !poster) return false;
  poster_ = std::make_shared<const Poster>(std::move(poster));
  return true;
}

bool EventLoopHandle::is_set() const {
  std::lock_guard lock(mutex_);
  return poster_ != nullptr;
}

bool EventLoopHandle::post(Task task) const {
  std::shared_ptr<const Poster> poster;
  {
    // The pointer is copied so that the poster runs without the lock; one that called back into
    // this handle would otherwise deadlock.
    std::lock_guard lock(mutex_);
    poster = poster_;
  }
  if (!poster) return false;
  (*poster)(std::move(task));
  return true;
}

ReleaseListingCache::Entry ReleaseListingCache::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void ReleaseListingCache::put(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

SharedState::SharedState() : client_id(ids::uuid4()) {}

}  // namespace morvat
