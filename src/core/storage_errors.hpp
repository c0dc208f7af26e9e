#pragma once
// Failures of the storage itself (a full disk, no file descriptor left, an I/O error, a folder that
// cannot be written), as opposed to a document that is not what it should be. A store that meets
// one keeps its file as it is and fails the request; only a file read whole that is not a valid
// document is kept aside and replaced.
#include <exception>
#include <system_error>

#include "core/error.hpp"

namespace morvat::files {

enum class StorageUse { Read, Write };

// True for a system error code that says the storage or the system failed, not the document:
// ENOSPC, EDQUOT, EMFILE, ENFILE, ENOMEM, EIO, EROFS, EACCES, EPERM, EAGAIN, EBUSY, ETXTBSY, ENOLCK.
bool is_storage_failure(const std::error_code& code);
// The same for a caught exception: a std::system_error whose code is one. For handlers that absorb
// other failures but must let these through to be answered as what they are.
bool is_storage_failure(const std::exception& e);

// What the client is told, without the machine's paths: 507 for a full disk, 503 for a shortage of
// descriptors or memory (it passes), 500 for the rest, each with a text that says what failed.
Error storage_error(const std::error_code& code, StorageUse use);

}  // namespace morvat::files
