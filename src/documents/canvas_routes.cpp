/*
 * Binds canvas requests, hands the work to CanvasStore and shapes the JSON replies. Changes to a
 * stored canvas go through store.update with a function that edits the document under the store's
 * lock and returns whether to write it, and whether with a new update time. That time is what the
 * full save compares with the page's base time to refuse a stale copy. Opening a canvas uses the
 * store's remembered reply text, so an unchanged file need not be parsed again.
 */
#include "documents/canvas_routes.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "documents/canvas_assets.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "http/binding.hpp"
#include "models/chat_canvas.hpp"
#include "models/schema.hpp"

namespace morvat::documents {

namespace {

using http::Request;
using http::Response;
using Write = CanvasStore::Write;

// A full save keeps the last entries of the sent log: of 620, the first 120 are dropped.
constexpr std::size_t kLogLimit = 500;

std::string path_id(Request& request) {
  http::Binder binder(request);
  std::string id = binder.path("canvas_id");
  binder.finish();
  return id;
}

// finish() must run before the body is dereferenced: that line relies on a request whose body did
// not bind having been refused there.
template <class R>
std::pair<std::string, R> path_id_and_body(Request& request) {
  http::Binder binder(request);
  std::string id = binder.path("canvas_id");
  std::optional<R> body = binder.body<R>(models::validator<R>(models::Limits{}));
  binder.finish();
  return {std::move(id), std::move(*body)};
}

// The fallback stands in for a missing member only; a stored empty text is returned as it is. Use
// sent_or_stored where empty should count as missing.
Json stored_or(const Json& doc, std::string_view key, Json fallback) {
  const Json* v = value::get(doc, key);
  return v != nullptr ? *v : std::move(fallback);
}

// The sent text when not empty, else the stored one when set, else `fallback`.
std::string sent_or_stored(const std::string& sent, const Json& doc, std::string_view key, const char* fallback) {
  if (!sent.empty()) return sent;
  const Json* stored = value::get(doc, key);
  return value::is_empty(stored) ? std::string(fallback) : value::text_form(*stored);
}

}  // namespace

// Not a pure read: the store deletes trash past its retention before it lists.
Response list_canvases_route(CanvasStore& store) {
  return Response::json(Json{{"canvases", store.list_canvases()}});
}

Response list_trashed_canvases_route(CanvasStore& store) {
  return Response::json(
      Json{{"canvases", store.list_deleted_canvases()}, {"retention_days", kCanvasTrashRetentionDays}});
}

Response create_canvas_route(Request& request, CanvasStore& store) {
  http::Binder binder(request);
  auto body = binder.body<models::CanvasCreateRequest>(
      models::validator<models::CanvasCreateRequest>(models::Limits{}));
  binder.finish();
  return Response::json(Json{{"canvas", store.new_canvas(body->title, body->icon, body->kind)}});
}

// A canvas in the trash is answered with 404 here, since load_canvas refuses it.
Response get_canvas_meta_route(Request& request, CanvasStore& store) {
  const Json doc = store.load_canvas(path_id(request));
  Json meta = Json::object();
  meta["id"] = stored_or(doc, "id", nullptr);
  meta["updated_at"] = stored_or(doc, "updated_at", 0);
  meta["title"] = stored_or(doc, "title", "未命名画布");
  meta["icon"] = stored_or(doc, "icon", "layers");
  meta["kind"] = helpers::normalize_canvas_kind(stored_or(doc, "kind", "classic"));
  return Response::json(meta);
}

Response update_canvas_meta_route(Request& request, CanvasStore& store) {
  auto bound = path_id_and_body<models::CanvasMetaUpdate>(request);
  const std::string& id = bound.first;
  const models::CanvasMetaUpdate& body = bound.second;
  // Written without a new update time: labelling or pinning neither reorders the list nor makes
  // another page's next save stale.
  const Json doc = store.update(id, false, [&body](Json& canvas) {
    // Members that were not sent stay as they are. An empty title keeps the stored one: "" over
    // "Plan" stays "Plan". An empty icon resets to "layers" instead, and an empty owner clears the
    // owner.
    if (body.title) canvas["title"] = text::cp_cut(sent_or_stored(*body.title, canvas, "title", "未命名画布"), 80);
    if (body.icon) canvas["icon"] = text::cp_cut(!body.icon->empty() ? *body.icon : std::string("layers"), 32);
    if (body.owner) canvas["owner"] = text::cp_cut(text::trim(*body.owner), 40);
    if (body.color) canvas["color"] = normalize_canvas_color(*body.color);
    if (body.pinned) canvas["pinned"] = *body.pinned;
    return Write::Keep;
  });
  return Response::json(Json{{"canvas", canvas_record(doc)}});
}

namespace {

// {"canvas": doc}, the document moved in: a list-initialised Json would copy every node.
std::string canvas_reply_text(Json doc) {
  Json reply = Json::object();
  reply["canvas"] = std::move(doc);
  return json::dump_compact(reply);
}

Response canvas_reply(Json doc) { return Response::bytes(canvas_reply_text(std::move(doc)), "application/json"); }

}  // namespace

// The store remembers the finished reply by file, not by the function that made it, so another
// caller of live_canvas_text would have to pass canvas_reply_text too.
Response get_canvas_route(Request& request, CanvasStore& store) {
  return Response::bytes(*store.live_canvas_text(path_id(request), canvas_reply_text), "application/json");
}

// The change edits nothing; returning Stamp is what moves the update time. A page still holding
// the older time then gets a 409 on its next full save.
Response touch_canvas_route(Request& request, CanvasStore& store) {
  const Json doc = store.update(path_id(request), false, [](Json&) { return Write::Stamp; });
  return Response::json(Json{{"canvas", canvas_record(doc)}, {"updated_at", stored_or(doc, "updated_at", 0)}});
}

Response list_canvas_assets_route(CanvasMediaIndex& index) { return Response::bytes(index.reply(), "application/json"); }

Response smart_canvas_prompt_templates_route(const libraries::PromptTemplateSource& source,
                                             const diagnostics::LineSink& console) {
  try {
    const std::string template_path = libraries::prompt_template_markdown_path(source);
    std::string relative;
    if (!template_path.empty()) {
      std::filesystem::path found(template_path);
      // A relative template path is taken from the program folder, not from the process's working
      // directory. With base /app, "data/t.md" becomes /app/data/t.md and is reported as
      // "data/t.md". The work is on path text alone, so links are not resolved.
      if (found.is_relative()) found = source.base_dir / found;
      const std::filesystem::path base = std::filesystem::absolute(source.base_dir).lexically_normal();
      relative = std::filesystem::absolute(found).lexically_normal().lexically_relative(base).generic_string();
    }
    Json reply = Json::object();
    reply["templates"] = libraries::builtin_prompt_templates(source, console);
    reply["source"] = text::replace_all(relative, "\\", "/");
    return Response::json(reply);
  } catch (const std::exception& e) {
    if (console) console(std::string("读取提示词模板失败: ") + e.what());
    return Response::json(Json{{"templates", Json::array()}});
  }
}

namespace {

// What a full save sets whatever the stored canvas held (the viewport is kept in some cases).
constexpr std::string_view kSaveReplacesNames[] = {"nodes", "connections", "logs", "settings"};
// Handed to the store so that it need not read these members. The change below must therefore set
// every one of them before it asks for a write. The viewport is left out because a canvas that is
// not "smart" may keep its stored one.
constexpr std::span<const std::string_view> kSaveReplaces(kSaveReplacesNames);

}  // namespace

// The change moves the nodes, connections, logs and settings out of the body, so they are gone
// afterwards; client_id is left alone for the notice.
Response update_canvas_route(Request& request, CanvasStore& store, const CanvasUpdatedNotice& notice) {
  auto bound = path_id_and_body<models::CanvasSaveRequest>(request);
  const std::string& id = bound.first;
  models::CanvasSaveRequest& body = bound.second;
  Json doc = store.update(id, false, [&body, &store, &id](Json& canvas) {
    const std::optional<std::int64_t> current = canvas_time(value::get(canvas, "updated_at"));
    if (!current) throw std::runtime_error("stored updated_at is no number");
    // With a stored time of 1005, a base of 1000 is refused and a base of 1005 goes through. A 0
    // on either side skips the check. Throwing from inside the change leaves the file untouched.
    if (body.base_updated_at != 0 && *current != 0 && body.base_updated_at < *current) {
      Json detail = Json::object();
      detail["message"] = "画布已被其他页面更新，已拒绝旧版本覆盖。";
      // Allowed while update holds the store's lock because load_canvas takes none; a store method
      // that locks would deadlock here.
      detail["canvas"] = store.load_canvas(id);  // whole: the parts this save replaces were not read
      detail["updated_at"] = *current;
      throw Error(409, std::move(detail));
    }
    canvas["title"] = text::cp_cut(sent_or_stored(body.title, canvas, "title", "未命名画布"), 80);
    canvas["icon"] = text::cp_cut(sent_or_stored(body.icon, canvas, "icon", "layers"), 32);
    // The kind comes from the stored canvas, never from the request, so a save can't turn one kind
    // into another.
    const std::string kind = helpers::normalize_canvas_kind(stored_or(canvas, "kind", nullptr));
    canvas["kind"] = kind;
    canvas["nodes"] = Json(std::move(body.nodes));
    canvas["connections"] = Json(std::move(body.connections));
    // A "smart" canvas takes the viewport as sent, or {} for null. For the other kind the sent
    // viewport is ignored: the stored one stays, and the default fills in only when it is empty.
    if (kind == "smart") {
      canvas["viewport"] = body.viewport.is_null() ? Json::object() : std::move(body.viewport);
    } else if (value::is_empty(value::get(canvas, "viewport"))) {
      canvas["viewport"] = Json{{"x", 0}, {"y", 0}, {"scale", 1}};
    }
    Json logs = Json::array();
    const std::size_t skip = body.logs.size() > kLogLimit ? body.logs.size() - kLogLimit : 0;
    for (std::size_t i = skip; i < body.logs.size(); ++i) logs.push_back(std::move(body.logs[i]));
    canvas["logs"] = std::move(logs);
    canvas["settings"] = value::is_empty(body.settings) ? Json::object() : std::move(body.settings);
    return Write::Stamp;
  }, kSaveReplaces);
  // Runs after update has returned, so the store's lock is free and the file is already written.
  if (notice) notice(id, canvas_time(value::get(doc, "updated_at")).value_or(store.now_ms()), body.client_id);
  return canvas_reply(std::move(doc));
}

Response delete_canvas_route(Request& request, CanvasStore& store) {
  // Passing true lets update open a canvas already in the trash, so a repeated delete answers ok
  // instead of 404.
  store.update(path_id(request), true, [&store](Json& canvas) {
    // A second move keeps the first time: the retention counts from the first one.
    if (!value::is_empty(value::get(canvas, "deleted_at"))) return Write::None;
    canvas["deleted_at"] = store.now_ms();
    return Write::Stamp;
  });
  return Response::json(Json{{"ok", true}});
}

// Restoring a live canvas writes nothing and returns it unchanged. The reply holds the whole
// document, not the short record that the metadata route gives.
Response restore_canvas_route(Request& request, CanvasStore& store) {
  const Json doc = store.update(path_id(request), true, [](Json& canvas) {
    if (value::is_empty(value::get(canvas, "deleted_at"))) return Write::None;
    canvas.erase("deleted_at");
    return Write::Stamp;
  });
  return Response::json(Json{{"canvas", doc}});
}

// Also answers ok when the file is already gone, as the store ignores a missing file.
Response purge_canvas_route(Request& request, CanvasStore& store) {
  store.purge(path_id(request));
  return Response::json(Json{{"ok", true}});
}

}  // namespace morvat::documents
