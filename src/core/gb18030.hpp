#pragma once
// Lenient GB18030 decoding, beside the strict decoder of core/text.hpp (text::decode_gb18030):
// for texts that must be shown whatever their bytes (captions saved by other programs).
#include <string>
#include <string_view>

namespace morvat::text {

// GB18030 to UTF-8 with replacement: an invalid byte becomes one U+FFFD and decoding goes on at
// the next byte; a sequence cut at the end becomes one U+FFFD.
std::string decode_gb18030_lenient(std::string_view bytes);

}  // namespace morvat::text
