#pragma once
// What the online image routes use of the running program: the provider lookups, the image
// generation and saving, the history file, the live-update hub, the trace log, the clock and the
// outside-call executor, bound into the services structs of the generation features.
#include <string>

#include "generation/image_task_query.hpp"
#include "generation/online_image.hpp"
#include "http/work_place.hpp"

namespace morvat::app {

class App;

// `peer_address` is the originating request's peer: the slots' generation contexts carry its
// trust (http::Context), so an adapter reading local files sees the real peer, and each further
// slot takes one of that peer's batch slot places for its thread. `place` is what admitted the
// batch; every slot job carries it.
generation::OnlineImageServices online_image_services(App& app, const std::string& peer_address,
                                                      http::WorkPlace place);
generation::ImageTaskQueryServices image_task_query_services(App& app);

}  // namespace morvat::app
