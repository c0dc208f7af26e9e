#pragma once
// Failures of the storage itself (a full disk, no file descriptor left, an I/O error, a folder that
// cannot be written), as opposed to a document that is not what it should be. A store that meets
// one keeps its file as it is and fails the request; only a file read whole that is not a valid
// document is kept aside and replaced.
#include <exception>
#include <string>
#include <string_view>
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

// The reason of a failure as a reply may quote it: a system error's (a filesystem error's too) as
// the system words its code ("Permission denied"), since its own text names the paths it met and
// no reply names a path of this machine; any other's text as it is.
std::string failure_text(const std::exception& e);

// A save of two files whose second step failed and whose first file could not be put back (`code`
// says why): 500 "保存未完成：<name> 无法恢复为保存之前的内容（<reason>），原内容已保留，下次启动时恢复"
// (the earlier content waits beside the file, files::PairedFile). `name`: the file's name alone.
Error unfinished_save(const std::error_code& code, std::string_view name);

}  // namespace morvat::files
