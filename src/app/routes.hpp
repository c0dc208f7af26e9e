#pragma once
// The route table: every registration of the program, in matching order, in routes.cpp.
#include "http/router.hpp"

namespace morvat::app {

class App;

// Registers the routes, the WebSocket and the static mounts on `router` in matching order.
// The mount folders must exist already (assemble_app creates them first).
void register_routes(http::Router& router, App& app);

}  // namespace morvat::app
