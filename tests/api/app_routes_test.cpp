// The route table against the full list of the program's 176 routes: every registered route
// must stand in this order with this run mode, the WebSocket and the mounts at their places,
// and no registered route may be a stub that answers 501.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

// quick: on the I/O thread, memory only; pool: the worker pool (files, stores, CPU work);
// deferred: replies later (every wait on an upstream or a child program).
enum class Mode { Quick, Pool, Deferred };
// One-letter names keep each table row on a single line.
constexpr Mode Q = Mode::Quick;
constexpr Mode P = Mode::Pool;
constexpr Mode D = Mode::Deferred;

// The views point at string literals, which live as long as the program, so the table can be
// constexpr and rows can be copied freely.
struct Row {
  std::string_view methods;  // "GET" or "GET,POST"
  std::string_view pattern;
  Mode mode;
};

// The position of a row is part of what is tested, so a new route belongs where it is registered,
// not at the end of its group. Literal paths such as GET /api/canvases/trash stand ahead of
// patterns such as GET /api/canvases/{canvas_id}, which would match them too. The first three rows
// are registered before the WebSocket and the mounts; moving a row across that border also means
// changing kEarlyRows.
constexpr Row kRoutes[] = {
    // Runtime diagnostics
    {"POST", "/api/runtime-diagnostics", P},
    {"GET", "/api/runtime-diagnostics/summary", P},
    {"POST", "/api/runtime-diagnostics/clear", P},
    // (then the WebSocket /ws/stats and the mounts /static, /output, /assets)
    // 3D jobs
    {"GET", "/api/3d-modeling/blender", D},
    {"POST", "/api/3d-modeling/jobs", P},
    {"GET", "/api/3d-modeling/jobs/{task_id}", P},
    {"POST", "/api/3d-modeling/jobs/{task_id}/cancel", P},
    {"GET", "/api/3d-modeling/jobs/{task_id}/files/{filename:path}", P},
    {"GET", "/api/3d-modeling/jobs/{task_id}/artifact/{filename}", P},
    // Version and self-update
    {"GET", "/api/app-info", P},
    {"GET", "/api/update-connectivity/probe", D},
    {"GET", "/api/update-connectivity", D},
    {"GET", "/api/check-update", D},
    {"POST", "/api/update-from-github", D},
    {"GET", "/api/update-backups", P},
    {"POST", "/api/update-rollback", P},
    // Media previews
    {"GET", "/api/media-preview", D},
    // Start pages and readiness probe
    {"GET", "/", Q},
    {"GET", "/__splash", Q},
    {"GET", "/__runtime/{instance_id}", Q},
    {"GET", "/img2img-lite", Q},
    {"GET", "/img2img-assets", Q},
    {"GET", "/builtin-prompts", Q},
    // Local media
    {"GET", "/api/view", D},
    {"GET", "/api/download-output", D},
    {"POST", "/api/upload", D},
    {"POST", "/api/ai/upload", P},
    {"POST", "/api/ai/save-output", P},
    {"POST", "/api/ai/save-video-output", P},
    {"POST", "/api/asset-library/reconcile", P},
    {"GET", "/api/ai/upload-history", P},
    {"POST", "/api/ai/upload-history/delete", P},
    {"GET", "/api/img2img-assets", P},
    {"POST", "/api/img2img-assets/favorite", P},
    {"POST", "/api/img2img-assets/favorite/remove", P},
    {"POST", "/api/img2img-assets/{source}/delete", P},
    {"POST", "/api/img2img-assets/reveal", D},
    {"POST", "/api/ai/upload-base64", P},
    // Local asset folders
    {"POST", "/api/local-assets/upload", D},
    {"POST", "/api/local-assets/import-urls", D},
    {"GET", "/api/local-assets", P},
    {"POST", "/api/local-assets/folders", P},
    {"PATCH", "/api/local-assets/folders", P},
    {"PATCH", "/api/local-assets/items", P},
    {"POST", "/api/local-assets/delete", P},
    {"POST", "/api/local-assets/move", P},
    {"POST", "/api/local-assets/caption", D},
    {"POST", "/api/local-assets/classify", D},
    {"PATCH", "/api/local-assets/caption", P},
    // Local media: outside hosts and local image import
    {"POST", "/api/temp-sh/upload", D},
    {"POST", "/api/cloud-video/upload", D},
    {"POST", "/api/ai/import-local-image", P},
    // RunningHub
    {"GET", "/api/runninghub/app-info", D},
    {"POST", "/api/runninghub/submit", D},
    {"POST", "/api/runninghub/workflow-submit", D},
    {"GET", "/api/runninghub/workflow-info", D},
    {"GET", "/api/runninghub/workflows", P},
    {"GET", "/api/runninghub/workflows/{workflow_id:path}", P},
    {"POST", "/api/runninghub/workflows/fetch", D},
    {"PUT", "/api/runninghub/workflows/{workflow_id:path}", P},
    {"DELETE", "/api/runninghub/workflows/{workflow_id:path}", P},
    {"GET", "/api/runninghub/query", D},
    {"POST", "/api/runninghub/upload-asset", D},
    // Jimeng command-line tool
    {"GET", "/api/jimeng/status", D},
    {"GET", "/api/jimeng/credit", D},
    {"POST", "/api/jimeng/logout", D},
    {"POST", "/api/jimeng/login/start", D},
    {"GET", "/api/jimeng/login/status", D},
    {"POST", "/api/jimeng/help", D},
    {"POST", "/api/jimeng/query-media", D},
    // Client configuration and front-end caches
    {"GET", "/api/config", P},
    {"GET", "/api/support-config-cache", P},
    {"PUT", "/api/support-config-cache", P},
    {"GET", "/api/remote-config-cache", P},
    {"PUT", "/api/remote-config-cache", P},
    {"GET", "/api/help-center-cache", P},
    {"PUT", "/api/help-center-cache", P},
    {"GET", "/api/user-preferences", P},
    {"PUT", "/api/user-preferences", P},
    // Cloud account bridge
    {"GET", "/api/local/health", D},
    {"POST", "/api/local/device-identity", P},
    {"GET", "/api/commercial/session/restore", D},
    {"GET,POST", "/api/commercial/{path:path}", D},
    // Provider settings and model discovery
    {"GET", "/api/models", P},
    {"GET", "/api/providers", P},
    {"PUT", "/api/providers", P},
    {"GET", "/api/config/token", P},
    {"POST", "/api/providers/test-connection", D},
    {"POST", "/api/providers/probe-async", D},
    {"POST", "/api/providers/fetch-models", D},
    {"GET", "/api/providers/{provider_id}/fetch-models", D},
    // Online image and canvas image tasks
    {"POST", "/api/online-image", D},
    {"POST", "/api/prompt-preview", Q},
    {"POST", "/api/image-task-query", D},
    {"POST", "/api/canvas-image-tasks", P},
    {"GET", "/api/canvas-image-tasks/{task_id}", Q},
    // Canvas video
    {"POST", "/api/canvas-video", D},
    // Canvas language-model calls and conversations
    {"POST", "/api/canvas-llm", D},
    {"GET", "/api/conversations", P},
    {"POST", "/api/conversations", P},
    {"GET", "/api/conversations/{conversation_id}", P},
    {"DELETE", "/api/conversations/{conversation_id}", P},
    // Canvases
    {"GET", "/api/canvases", P},
    {"GET", "/api/canvases/trash", P},
    {"POST", "/api/canvases", P},
    {"GET", "/api/canvases/{canvas_id}/meta", P},
    {"POST", "/api/canvases/{canvas_id}/meta", P},
    {"GET", "/api/canvases/{canvas_id}", P},
    {"POST", "/api/canvases/{canvas_id}/touch", P},
    {"GET", "/api/canvas-assets", P},
    {"GET", "/api/smart-canvas/prompt-templates", P},
    {"POST", "/api/canvas-assets/check", P},
    {"POST", "/api/canvas-assets/download", D},
    {"POST", "/api/canvas-workflows/export", P},
    {"POST", "/api/canvas-workflows/export-to-library", P},
    {"POST", "/api/asset-library/workflows/upload", P},
    {"POST", "/api/canvas-workflows/import", P},
    {"POST", "/api/smart-canvas/group-export", P},
    // Asset library
    {"GET", "/api/asset-library", P},
    // Prompt libraries
    {"GET", "/api/prompt-libraries", P},
    {"POST", "/api/prompt-libraries", P},
    {"PATCH", "/api/prompt-libraries/{library_id}", P},
    {"DELETE", "/api/prompt-libraries/{library_id}", P},
    {"POST", "/api/prompt-libraries/items", P},
    {"PATCH", "/api/prompt-libraries/items/{item_id}", P},
    {"DELETE", "/api/prompt-libraries/items/{item_id}", P},
    {"POST", "/api/prompt-libraries/items/delete", P},
    {"POST", "/api/prompt-libraries/categories", P},
    {"PATCH", "/api/prompt-libraries/categories/{category_id}", P},
    {"DELETE", "/api/prompt-libraries/categories/{category_id}", P},
    // Asset libraries and shared folders
    {"POST", "/api/asset-library/libraries", P},
    {"PATCH", "/api/asset-library/libraries/{library_id}", P},
    {"DELETE", "/api/asset-library/libraries/{library_id}", P},
    {"POST", "/api/asset-library/categories", P},
    {"PATCH", "/api/asset-library/categories/{category_id}", P},
    {"DELETE", "/api/asset-library/categories/{category_id}", P},
    {"POST", "/api/asset-library/items", D},
    {"POST", "/api/asset-library/items/batch", D},
    {"GET", "/api/shared-folders", P},
    {"POST", "/api/shared-folders", P},
    {"DELETE", "/api/shared-folders/{folder_id}", P},
    {"GET", "/api/shared-folders/{folder_id}/tree", P},
    {"GET", "/api/shared-folders/{folder_id}/file", P},
    {"POST", "/api/shared-folders/import", D},
    {"PATCH", "/api/asset-library/items/{item_id}", P},
    {"POST", "/api/asset-library/items/classify", D},
    {"POST", "/api/asset-library/items/{item_id}/register-avatar", D},
    {"POST", "/api/asset-library/items/{item_id}/avatar-status", D},
    {"DELETE", "/api/asset-library/items/{item_id}", P},
    {"POST", "/api/asset-library/items/delete", P},
    {"POST", "/api/asset-library/items/move", P},
    {"POST", "/api/asset-library/items/crop", P},
    // Canvas saving, trash and purge
    {"PUT", "/api/canvases/{canvas_id}", P},
    {"DELETE", "/api/canvases/{canvas_id}", P},
    {"POST", "/api/canvases/{canvas_id}/restore", P},
    {"DELETE", "/api/canvases/{canvas_id}/purge", P},
    // Chat
    {"POST", "/api/chat", D},
    {"POST", "/api/chat/agent", D},
    {"POST", "/api/chat/stream", P},
    // Generation history and ComfyUI queue
    {"GET", "/api/history", P},
    {"GET", "/api/queue_status", Q},
    {"POST", "/api/history/delete", P},
    // ModelScope cloud generation
    {"POST", "/api/angle/poll_status", D},
    {"POST", "/api/angle/generate", D},
    {"POST", "/generate", D},
    {"POST", "/api/ms/generate", D},
    // Local ComfyUI generation, visual fidelity, ComfyUI servers and workflows
    {"POST", "/api/generate", D},
    {"POST", "/api/visual-fidelity", D},
    {"GET", "/api/comfyui/instances", P},
    {"PUT", "/api/comfyui/instances", P},
    {"GET", "/api/workflows", P},
    {"GET", "/api/workflows/{name:path}", P},
    {"POST", "/api/workflows", P},
    {"PUT", "/api/workflows/{name:path}/config", P},
    {"DELETE", "/api/workflows/{name:path}", P},
    {"POST", "/api/workflows/{name:path}/run", D},
};
// Adding or removing a row without changing this number stops the build, which makes a change to
// the route list deliberate.
static_assert(std::size(kRoutes) == 176);

// Rows before the WebSocket and the mounts.
constexpr std::size_t kEarlyRows = 3;

// Joins the methods in the order the route holds them, so the result must equal a row's text
// exactly: "GET,POST" matches the table and "POST,GET" would not. A single method comes out
// without a comma.
std::string methods_of(const http::Router::Route& route) {
  std::string out;
  for (const auto& m : route.methods) out += (out.empty() ? "" : ",") + m;
  return out;
}

// Being deferred is looked at first and decides alone, whatever run_on says. Of the remaining
// routes, those marked Quick are Quick and all others count as Pool.
Mode mode_of(const http::Router::Route& route) {
  if (route.deferred) return Mode::Deferred;
  return route.options.run_on == http::RunOn::Quick ? Mode::Quick : Mode::Pool;
}

// Finds the row by pattern and methods together, because one path can have several rows:
// /api/providers has one for GET and one for PUT, each with its own position. The search takes the
// first match, so a route registered twice gets the same index twice and then fails the order
// check. A difference in a parameter's name, or in its ":path" suffix, is enough to find no row.
std::optional<std::size_t> expected_index(const http::Router::Route& route) {
  const std::string methods = methods_of(route);
  for (std::size_t i = 0; i < std::size(kRoutes); ++i)
    if (kRoutes[i].pattern == route.pattern && kRoutes[i].methods == methods) return i;
  return std::nullopt;
}

// A path that the pattern matches: every parameter becomes "x".
std::string sample_path(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out += pattern[i];
      continue;
    }
    // Jumps to the closing brace, and the loop's own step then moves past it. The whole parameter,
    // with any ":path" suffix, turns into one "x":
    // /api/3d-modeling/jobs/{task_id}/files/{filename:path} becomes
    // /api/3d-modeling/jobs/x/files/x.
    i = pattern.find('}', i);
    out += "x";
  }
  return out;
}

// Walks the router's entries in registration order, gives each a sort key from its place in the
// table and then requires the keys to rise. Run modes are compared along the way.
TEST(AppRoutes, RegisteredRoutesStandInTableOrderWithTheirRunMode) {
  // The table is filled while the application is assembled, so it can be read without starting the
  // server.
  test::AppFixture f({.start = false});
  const http::Router& router = f.app().server().router();

  // Position in the full table; the WebSocket and the three mounts sit after the early rows.
  const std::vector<std::string> mount_order = {"/static", "/output", "/assets"};
  // One key per entry, in registration order. Early rows keep their index 0 to 2, the WebSocket
  // takes 3, the mounts take 4 to 6, and the remaining rows are shifted up by 10.
  std::vector<double> keys;
  std::size_t registered = 0;
  for (const auto& entry : router.entries()) {
    switch (entry.kind) {
      case http::Router::EntryKind::Route: {
        // An entry holds only its kind and an index into that kind's own list, so the index must
        // be used with the list of the matching case.
        const auto& route = router.routes()[entry.index];
        SCOPED_TRACE(methods_of(route) + " " + route.pattern);
        const auto index = expected_index(route);
        // Fatal, because the lines below read the index. A route that is missing from the table
        // ends the test here, with its methods and pattern in the trace.
        ASSERT_TRUE(index.has_value()) << "not a route of the program";
        EXPECT_EQ(mode_of(route), kRoutes[*index].mode);
        // Row 2 keeps key 2, while row 3 gets 13. The shift leaves room for the WebSocket and the
        // mounts between them, and since it is the same for all later rows, their order is
        // unchanged.
        keys.push_back(*index < kEarlyRows ? double(*index) : double(*index) + 10);
        ++registered;
        break;
      }
      case http::Router::EntryKind::Socket:
        EXPECT_EQ(router.sockets()[entry.index].pattern, "/ws/stats");
        // Key 3 comes straight after the last early row, whose key is 2, and before the first
        // mount at 4.
        keys.push_back(kEarlyRows);
        break;
      case http::Router::EntryKind::Mount: {
        const auto& prefix = router.mounts()[entry.index].prefix;
        auto it = std::find(mount_order.begin(), mount_order.end(), prefix);
        // Must stop the test on an unknown prefix; otherwise the end iterator would be turned into
        // a key one past the last mount.
        ASSERT_NE(it, mount_order.end()) << prefix;
        // The position in mount_order sets the key: /static gets 4, /output 5 and /assets 6.
        keys.push_back(kEarlyRows + 1 + double(it - mount_order.begin()));
        break;
      }
    }
  }
  // The comparison is strict, so two entries with the same key fail as well as two in the wrong
  // order. Gaps are accepted: a table row that has no registered route does not fail here and
  // shows only in the count printed below.
  for (std::size_t i = 1; i < keys.size(); ++i)
    EXPECT_LT(keys[i - 1], keys[i]) << "registration " << i << " is out of order";
  // A mount that was never registered would only leave a gap in the keys, so their number is
  // checked separately.
  EXPECT_EQ(router.mounts().size(), 3u);
  // Printed for the reader of the test log; the number registered is not asserted.
  std::cout << "[ routes ] " << registered << " of " << std::size(kRoutes)
            << " routes registered\n";
}

// Sends one real request to each registered route and accepts any answer except 501. The
// parameters are placeholders and no body is sent, so refusals such as 404 or 422 are expected and
// count as passing.
TEST(AppRoutes, NoRegisteredRouteIsAStub) {
  // Method and sample path of every route, read while the table is still open.
  std::vector<std::pair<std::string, std::string>> requests;
  // The list is declared before the fixture because the hook fills it through a reference while
  // the fixture is being built. It takes copies of the method and path, so the requests below do
  // not depend on the router's storage.
  test::AppFixture f({.before_start = [&requests](app::App& a) {
    // Only the first method is tried: the route registered for GET and POST under /api/commercial
    // is asked with the one it lists first.
    for (const auto& route : a.server().router().routes())
      requests.emplace_back(route.methods.front(), sample_path(route.pattern));
  }});
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(method + " " + path);
    // All requests go to the same running application one after another, so whatever an earlier
    // route changes is still in place for the later ones.
    auto reply = f.request(method, path);
    // Status 0 stands for a request that got no reply. It is checked on its own because it would
    // otherwise pass the test for 501.
    EXPECT_NE(reply.status, 0) << "no answer";
    EXPECT_NE(reply.status, 501);
  }
}

}  // namespace
}  // namespace morvat
