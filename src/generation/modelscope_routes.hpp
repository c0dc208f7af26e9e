#pragma once
// The four ModelScope routes: POST /api/angle/generate, POST /api/angle/poll_status, POST /generate
// and POST /api/ms/generate. Each handler checks its body, the key, the model and the size and
// converts the reference pictures on the pool thread it starts on, before anything is sent; the
// task itself then runs on the executor for outside calls and completes the Responder.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "generation/modelscope_task.hpp"
#include "http/router.hpp"

namespace morvat::http {
class OutsideCallExecutor;
}

namespace morvat::generation {

struct ModelScopeRoutes {
  ModelScopeServices services;
  http::OutsideCallExecutor& executor;
};

void generate_angle_cloud(http::Responder responder, const ModelScopeRoutes& routes);
void poll_angle_cloud(http::Responder responder, const ModelScopeRoutes& routes);
void generate_cloud(http::Responder responder, const ModelScopeRoutes& routes);
void ms_generate(http::Responder responder, const ModelScopeRoutes& routes);

// The submit bodies, keys in the order the service receives them; checks run in that order too.
// Throw the 400 answers of the model-name and size checks. `reference` turns one image URL into
// what the service is sent (a stored picture as a data URL).
using ReferenceConverter = std::function<std::string(const std::string& url)>;
Json angle_submit_body(const std::string& model, const std::string& prompt, const std::string& resolution,
                       const std::vector<std::string>& image_urls, const Json& loras,
                       const ReferenceConverter& reference);
Json zimage_submit_body(const std::string& prompt, const std::string& resolution, const Json& loras);
Json ms_submit_body(const std::string& model, const std::string& prompt, std::int64_t width, std::int64_t height,
                    const std::string& size, const std::vector<std::string>& image_urls, const Json& loras,
                    const ReferenceConverter& reference);

}  // namespace morvat::generation
