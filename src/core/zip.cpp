/*
 * Reads and writes ZIP archives through libzip, turning its error codes into exceptions. An
 * archive is opened from a path or from bytes in memory, and members are then read whole or
 * streamed to a callback. A writer only registers members as they are added; libzip reads their
 * data and produces the archive during close, so sources must stay intact until then. A writer
 * destroyed without a successful close discards its pending changes.
 */
#include "core/zip.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <system_error>

#include "core/storage_errors.hpp"

namespace morvat::zip {

namespace {

std::string error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The message belongs to the error object, so it is copied before the object is released.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace

struct Archive::Impl {
  ::zip_t* handle = nullptr;
  std::string bytes;  // the archive in memory (open_bytes), kept while the handle reads it
  // The destructor body runs before the members are destroyed, so the bytes outlive the handle
  // that reads them.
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
  if (!handle) throw ZipUnreadable("cannot open ZIP archive: " + error_text(error));
  auto impl = std::make_unique<Impl>();
  impl->handle = handle;
  return Archive(std::move(impl));
}

Archive Archive::open_bytes(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  // The bytes must be in their final place before the source takes their address. Impl sits on the
  // heap, so moving the Archive later leaves that address valid, even for a short string stored
  // inline.
  impl->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which Impl owns.
  zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (!source) {
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipUnreadable("cannot open ZIP archive: " + text);
  }
  impl->handle = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!impl->handle) {
    // The archive takes over the source only when opening succeeds; on failure it must be freed
    // here.
    zip_source_free(source);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipUnreadable("cannot open ZIP archive: " + text);
  }
  zip_error_fini(&error);
  return Archive(std::move(impl));
}

// Returns nullopt only when the member cannot be found; any later failure throws.
std::optional<std::string> Archive::read(std::string_view member, std::uint64_t max_bytes) const {
  const std::string name(member);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(impl_->handle, name.c_str(), ZIP_FL_ENC_GUESS, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE)) throw ZipError("ZIP member " + name + " has no size");
  // Checked before the output is allocated, so a huge declared size cannot force a huge
  // allocation.
  if (st.size > max_bytes) {
    throw ZipError("ZIP member " + name + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  ::zip_file_t* file = zip_fopen_index(impl_->handle, st.index, 0);
  if (!file) throw ZipError(std::string("cannot open ZIP member: ") + zip_strerror(impl_->handle));
  std::unique_ptr<::zip_file_t, int (*)(::zip_file_t*)> closer(file, zip_fclose);
  std::string out(static_cast<std::size_t>(st.size), '\0');
  std::uint64_t got = 0;
  while (got < st.size) {
    // One call may return fewer bytes than asked for, so reading continues at the offset reached
    // so far.
    const zip_int64_t n = zip_fread(file, out.data() + got, st.size - got);
    if (n < 0) throw ZipError(std::string("cannot read ZIP member: ") + zip_file_strerror(file));
    if (n == 0) throw ZipError("ZIP member " + name + " is shorter than it declares");
    got += static_cast<std::uint64_t>(n);
  }
  // libzip checks the CRC when the member ends; a member that inflates past its declared size is
  // caught there too (the read above never asks for more than the declared size).
  char extra;
  // Only 0, the normal end of data, passes: 1 means there is more than declared, and -1 means the
  // final check failed.
  if (zip_fread(file, &extra, 1) != 0) throw ZipError("ZIP member " + name + " is damaged");
  return out;
}

std::optional<std::uint64_t> Archive::declared_size(std::string_view member) const {
  const std::string name(member);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(impl_->handle, name.c_str(), ZIP_FL_ENC_GUESS, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  return static_cast<std::uint64_t>(st.size);
}

std::vector<std::string> Archive::names() const {
  std::vector<std::string> out;
  const zip_int64_t count = zip_get_num_entries(impl_->handle, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(impl_->handle, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // Entries without a readable name are skipped, so a position in this list need not equal the
    // archive index.
    if (name) out.emplace_back(name);
  }
  return out;
}

// Streams in pieces of at most 256 KiB, without consulting the declared size. The sink gets data
// before the checksum is verified at the end, so a caller must throw away what it wrote if this
// throws.
bool Archive::copy(std::string_view member, const std::function<void(std::string_view)>& sink,
                   std::uint64_t max_bytes) const {
  const std::string name(member);
  const zip_int64_t index = zip_name_locate(impl_->handle, name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return false;
  ::zip_file_t* file = zip_fopen_index(impl_->handle, static_cast<zip_uint64_t>(index), 0);
  if (!file) {
    const int code = zip_error_code_zip(zip_get_error(impl_->handle));
    throw ZipError("cannot open ZIP member " + name + ": " + error_text(code));
  }
  std::unique_ptr<::zip_file_t, int (*)(::zip_file_t*)> closer(file, zip_fclose);
  std::string buffer(256 * 1024, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(file));
      const std::string text = "cannot read ZIP member " + name + ": " + error_text(code);
      // A checksum mismatch is reported as an unreadable archive, apart from other read errors.
      if (code == ZIP_ER_CRC) throw ZipUnreadable(text);
      throw ZipError(text);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the sink is called, so the sink never receives more than max_bytes in total.
    if (total > max_bytes) throw ZipError("ZIP member " + name + " is larger than " + std::to_string(max_bytes) + " bytes");
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return true;
}

struct Writer::Impl {
  ::zip_t* handle = nullptr;
  // A list keeps each string at a fixed address as more are added; a vector could move them and
  // leave libzip with dangling pointers.
  std::list<std::string> buffers;  // bytes of members, read by libzip at close
  ~Impl() {
    if (handle) zip_discard(handle);
  }
};

Writer::Writer(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  impl_->handle = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!impl_->handle) throw ZipError("cannot create ZIP archive: " + error_text(error));
}

Writer::~Writer() = default;

namespace {

// Takes charge of the source: once added it belongs to the archive, so it is freed here only when
// adding fails, and a later compression error must not free it.
void add_source(::zip_t* handle, std::string_view name, zip_source_t* source) {
  if (!source) throw ZipError(std::string("cannot add ZIP member: ") + zip_strerror(handle));
  const std::string member(name);
  const zip_int64_t index = zip_file_add(handle, member.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw ZipError("cannot add ZIP member " + member + ": " + zip_strerror(handle));
  }
  if (zip_set_file_compression(handle, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
    throw ZipError(std::string("cannot set ZIP compression: ") + zip_strerror(handle));
}

}  // namespace

void Writer::add_file(std::string_view name, const std::filesystem::path& source) {
  // Start 0 and length -1 cover the whole file, which must still exist unchanged when close runs.
  add_source(impl_->handle, name, zip_source_file(impl_->handle, source.c_str(), 0, -1));
}

void Writer::add_bytes(std::string_view name, std::string bytes) {
  // The bytes are stored first, so the source points at the kept copy and not at the parameter,
  // which ends with this call.
  const std::string& kept = impl_->buffers.emplace_back(std::move(bytes));
  add_source(impl_->handle, name, zip_source_buffer(impl_->handle, kept.data(), kept.size(), 0));
}

void Writer::close() {
  if (zip_close(impl_->handle) != 0) {
    // libzip has removed its temporary; the handle is discarded with Impl.
    zip_error_t* error = zip_get_error(impl_->handle);
    const std::string text = "cannot write ZIP archive: " + std::string(zip_error_strerror(error));
    // Storage failures from the operating system leave as std::system_error with their code, so
    // callers can tell them from ZIP errors.
    if (zip_error_system_type(error) == ZIP_ET_SYS) {
      const std::error_code code(zip_error_code_system(error), std::generic_category());
      if (files::is_storage_failure(code)) throw std::system_error(code, "cannot write ZIP archive");
    }
    throw ZipError(text);
  }
  // A successful zip_close has freed the handle; clearing it keeps the destructor from discarding
  // it again. Nothing may be added after this.
  impl_->handle = nullptr;
}

}  // namespace morvat::zip
