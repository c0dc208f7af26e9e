#pragma once
// What the online image routes use of the running program: the provider lookups, the image
// generation and saving, the history file, the live-update hub, the trace log, the clock and the
// outside-call executor, bound into the services structs of the generation features.
#include "generation/image_task_query.hpp"
#include "generation/online_image.hpp"

namespace morvat::app {

class App;

// `peer_is_loopback` is the originating request's trust (http::Context): the slots' generation
// contexts carry it, so an adapter reading local files sees the real peer.
generation::OnlineImageServices online_image_services(App& app, bool peer_is_loopback);
generation::ImageTaskQueryServices image_task_query_services(App& app);

}  // namespace morvat::app
