#include "core/zip.hpp"

#include <zip.h>

namespace morvat::zip {

struct Archive::Impl {
  ::zip_t* handle = nullptr;
  ~Impl() {
    if (handle) zip_discard(handle);  // read-only: nothing to write back
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::open(const std::filesystem::path& path) {
  int error = 0;
  ::zip_t* handle = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!handle) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string message = std::string("cannot open ZIP archive: ") + zip_error_strerror(&e);
    zip_error_fini(&e);
    throw ZipError(message);
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = handle;
  return Archive(std::move(impl));
}

std::optional<std::string> Archive::read(std::string_view member, std::uint64_t max_bytes) const {
  const std::string name(member);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(impl_->handle, name.c_str(), ZIP_FL_ENC_GUESS, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE)) throw ZipError("ZIP member " + name + " has no size");
  if (st.size > max_bytes) {
    throw ZipError("ZIP member " + name + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  ::zip_file_t* file = zip_fopen_index(impl_->handle, st.index, 0);
  if (!file) throw ZipError(std::string("cannot open ZIP member: ") + zip_strerror(impl_->handle));
  std::unique_ptr<::zip_file_t, int (*)(::zip_file_t*)> closer(file, zip_fclose);
  std::string out(static_cast<std::size_t>(st.size), '\0');
  std::uint64_t got = 0;
  while (got < st.size) {
    const zip_int64_t n = zip_fread(file, out.data() + got, st.size - got);
    if (n < 0) throw ZipError(std::string("cannot read ZIP member: ") + zip_file_strerror(file));
    if (n == 0) throw ZipError("ZIP member " + name + " is shorter than it declares");
    got += static_cast<std::uint64_t>(n);
  }
  // libzip checks the CRC when the member ends; a member that inflates past its declared size is
  // caught there too (the read above never asks for more than the declared size).
  char extra;
  if (zip_fread(file, &extra, 1) != 0) throw ZipError("ZIP member " + name + " is damaged");
  return out;
}

}  // namespace morvat::zip
