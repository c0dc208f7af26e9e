// Strict GB18030 through iconv (glibc's converter knows the whole four-byte range).
#include <iconv.h>

#include <cerrno>
#include <memory>

#include "core/gb18030.hpp"
#include "core/text.hpp"

namespace morvat::text {

namespace {

// Decodes with iconv; `lenient` replaces each invalid byte (and a cut tail) by U+FFFD instead of
// failing.
std::optional<std::string> gb18030_to_utf8(std::string_view bytes, bool lenient) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, iconv_close);
  std::string out;
  // Four bytes of GB18030 never take more than four bytes of UTF-8.
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  while (in_left > 0) {
    char* dst = out.data() + used;
    std::size_t out_left = out.size() - used;
    const std::size_t r = iconv(cd, &in, &in_left, &dst, &out_left);
    used = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (!lenient) return std::nullopt;  // EILSEQ: an invalid sequence; EINVAL: one cut at the end
    const std::size_t skip = errno == EINVAL ? in_left : 1;
    out.resize(used);
    out += "\xEF\xBF\xBD";
    used = out.size();
    out.resize(used + in_left * 2 + 16);
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  }
  out.resize(used);
  return out;
}

}  // namespace

std::optional<std::string> decode_gb18030(std::string_view bytes) { return gb18030_to_utf8(bytes, false); }

std::string decode_gb18030_lenient(std::string_view bytes) {
  auto out = gb18030_to_utf8(bytes, true);
  return out ? std::move(*out) : sanitize_utf8(bytes);
}

}  // namespace morvat::text
