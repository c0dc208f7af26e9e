#pragma once
// A media reference as a URL a remote provider can read: data and web URLs as they are, a local
// picture inlined as a data URL no larger than a given size. (The least the 3D agent needs; the
// media store's stored-file URLs are not resolved here yet.)
#include <string>
#include <string_view>

namespace morvat::media {

// "" for a blank value; a trimmed value beginning with "data:", "http://" or "https://"
// unchanged; an existing local picture as "data:image/png;base64,..." (with transparency) or
// "data:image/jpeg;base64,..." scaled down (Lanczos) so that its longer side is at most
// `max_image_size`; any other text (an unreadable file included) trimmed. Never throws.
std::string media_reference_to_url(std::string_view value, int max_image_size);

}  // namespace morvat::media
