#pragma once
// What the canvas video route uses of the running program: the settings and provider list, the
// App's HTTP client, its wait clock and stop signal, the "[NET-ERR]" console lines, the Jimeng
// slot and the RunningHub video run.
#include "generation/canvas_video.hpp"

namespace morvat::app {

class App;

generation::CanvasVideoServices canvas_video_services(App& app);

}  // namespace morvat::app
