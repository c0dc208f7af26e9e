/*
 * Gathers what a canvas video call needs from the App into one value. The result points back into
 * the App, through the stop signal and the logging callback, so the App must outlive it.
 */
#include "app/video_services.hpp"

#include <iostream>

#include "app/app.hpp"
#include "helpers/provider_answers.hpp"

namespace morvat::app {

generation::CanvasVideoServices canvas_video_services(App& app) {
  App& a = app;
  generation::VideoCall call{.config = a.config(),
                             .providers = a.providers(),
                             .client = a.http_client(),
                             .clock = a.wait_clock(),
                             .cancel = &a.stop_signal(),
                             .console = diagnostics::stdout_lines(),
                             .log_net_error =
                                 [&a](std::string_view label, const std::exception_ptr& error) {
                                   // The proxies are looked up at each logged error, not when the
                                   // bundle is built.
                                   helpers::log_net_error(label, error, "",
                                                          helpers::proxies_from_environment(a.env()), std::cout);
                                 },
                             .server_port = a.port()};
  return generation::CanvasVideoServices{.call = std::move(call), .jimeng = a.jimeng_video_generator(), .runninghub = {}};
}

}  // namespace morvat::app
