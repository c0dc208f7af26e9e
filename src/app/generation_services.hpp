#pragma once
// What the online image routes use of the running program: the provider lookups, the image
// generation and saving, the history file, the live-update hub, the trace log, the clock and the
// outside-call executor, bound into the services structs of the generation features.
#include "generation/image_task_query.hpp"
#include "generation/online_image.hpp"

namespace morvat::app {

class App;

generation::OnlineImageServices online_image_services(App& app);
generation::ImageTaskQueryServices image_task_query_services(App& app);

}  // namespace morvat::app
