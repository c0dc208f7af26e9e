#pragma once
// One image generated with the Jimeng tool: "image2image" from the first usable reference, else
// "text2image" from the prompt alone; the first stored image is the answer. The orchestration's
// "jimeng" adapter row.
#include <string_view>

#include "core/json.hpp"
#include "generation/image_generation.hpp"
#include "jimeng/tool_call.hpp"

namespace morvat::jimeng {

// {image: {"type": "url", "value": the first stored URL}, raw: the tool's reply}. A reference
// counts when its "url", trimmed, is not empty; only the first is used. Reference, run and storing
// errors pass (JimengPendingError included); the call's temporary files are gone either way.
generation::ImageAnswer generate_jimeng_provider_image(const JimengCall& call, std::string_view prompt,
                                                       std::string_view size, std::string_view model,
                                                       const Json& reference_images, std::string_view aspect_ratio = {});

// The adapter row: the request's peer trust comes from its context, the cancel flag from the
// orchestration.
generation::ImageAdapter jimeng_image_adapter(JimengServices services);

}  // namespace morvat::jimeng
