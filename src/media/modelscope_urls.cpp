/*
 * Sorts a picture reference by its leading path: the two local prefixes go through
 * reference_to_data_url with the size limit, anything else is copied back untouched.
 */
#include "media/modelscope_urls.hpp"

#include "core/json.hpp"
#include "media/references.hpp"

namespace morvat::media {

std::string modelscope_image_url(const Locations& loc, std::string_view value, int max_size,
                                 const diagnostics::LineSink& console) {
  if (!value.starts_with("/output/") && !value.starts_with("/assets/")) return std::string(value);
  return reference_to_data_url(loc, Json{{"url", std::string(value)}}, max_size, console);
}

}  // namespace morvat::media
