/*
 * Sorts system error codes into storage failures and others, and turns failures into replies. The
 * two is_storage_failure tests decide which kind a failure is; storage_error and unfinished_save
 * build the Error to answer with, and failure_text gives the reason as text.
 */
#include "core/storage_errors.hpp"

#include <cerrno>
#include <string>

namespace morvat::files {

bool is_storage_failure(const std::error_code& code) {
  // Errno numbers have their meaning only in these two categories; the same number in another
  // library's category would stand for something else.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  switch (code.value()) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EROFS:
    case EACCES:
    case EPERM:
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
    case ENOLCK:
      return true;
    default:
      return false;
  }
}

bool is_storage_failure(const std::exception& e) {
  // std::filesystem::filesystem_error derives from std::system_error, so the cast finds it too;
  // any other exception gives null and counts as no storage failure.
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  return system != nullptr && is_storage_failure(system->code());
}

Error storage_error(const std::error_code& code, StorageUse use) {
  const int err = code.value();
  if (err == ENOSPC || err == EDQUOT) return Error(507, "磁盘空间不足，无法保存");
  if (err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN) {
    return Error(503, "服务器暂时无法打开文件，请稍后再试");
  }
  const std::string what = use == StorageUse::Read ? "无法读取数据文件" : "无法保存数据文件";
  return Error(500, what + "（" + std::generic_category().message(err) + "）");
}

std::string failure_text(const std::exception& e) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
  return e.what();
}

Error unfinished_save(const std::error_code& code, std::string_view name) {
  return Error(500, "保存未完成：" + std::string(name) + " 无法恢复为保存之前的内容（" +
                        std::generic_category().message(code.value()) + "），原内容已保留，下次启动时恢复");
}

}  // namespace morvat::files
