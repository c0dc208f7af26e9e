#pragma once
// Every request record of the HTTP API.
#include "models/chat_canvas.hpp"
#include "models/cloud.hpp"
#include "models/comfy.hpp"
#include "models/generation.hpp"
#include "models/libraries.hpp"
#include "models/local_media.hpp"
#include "models/providers.hpp"
#include "models/three_d.hpp"
#include "models/update.hpp"
