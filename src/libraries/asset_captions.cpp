/*
 * Shows a local picture to a chat-completions model and turns the reply into a caption or a
 * classification record. Classification is the caption call with its own instruction, followed by
 * parsing of the text that comes back. The batch handler makes three passes: it resolves the ids
 * to files inside one store session, asks the model with no session open, then opens a second
 * session and looks the items up again, because the document may have changed in between. The
 * library text it answers with comes from the last session it opened.
 */
#include "libraries/asset_captions.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/error_wording.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/common.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "libraries/asset_classification.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/shared_scan.hpp"
#include "media/store.hpp"
#include "models/libraries.hpp"
#include "models/schema.hpp"
#include "providers/answers.hpp"
#include "providers/chat.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"
#include "providers/store.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// Replaces a blank reply. It holds no braces, so when a classification gets it the parser yields
// an empty record instead of an error.
constexpr const char* kEmptyReply = "接口返回了空回复。";
// Ids after the 80th get no entry at all: with 100 ids the answer lists 80 items.
constexpr std::size_t kMaxClassify = 80;

// The text a failure is reported with: an http error's detail text, else what().
std::string failure_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) {
    if (error->detail().is_string() && !error->detail().get_ref<const std::string&>().empty()) {
      return error->detail().get<std::string>();
    }
  }
  return e.what();
}

}  // namespace

std::pair<std::string, std::string> caption_image_with_provider(const CaptionServices& s, const fs::path& abs_path,
                                                                std::string_view prompt, std::string_view provider_id,
                                                                std::string_view model, std::string_view ms_model) {
  const providers::ProviderStore::HeldLoad held(s.providers);  // one provider list for the call
  const providers::ChatTarget target = providers::resolve_chat_provider(s.providers, provider_id, model, ms_model);
  const Json entry = provider_id == "modelscope" ? Json::object() : providers::get_api_provider(s.providers, provider_id);
  const bool apimart = providers::is_apimart_provider(entry);
  std::string instruction(text::trim(prompt));
  if (instruction.empty()) instruction = "描述图片";
  // Read outside the try below, so a file that cannot be read keeps its own error and is not
  // reported as a failed upstream call.
  const std::string data_url = image_path_to_data_url(abs_path, 1024, s.console);

  Json content = Json::array();
  content.push_back({{"type", "text"}, {"text", instruction}});
  content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url}}}});
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json body = Json::object();
  body["model"] = target.model;
  body["messages"] = Json::array({std::move(message)});
  if (apimart) body["stream"] = false;

  http::RequestOptions options;
  options.method = "POST";
  options.url = target.base_url + "/chat/completions";
  options.headers = target.headers;
  options.json(body);
  // Seconds are multiplied before the cast drops the fraction: 2.5 gives 2500 ms, not 2000.
  const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(s.config.settings()->ai_request_timeout * 1000));
  options.timeouts = {.connect = timeout, .read = timeout, .write = timeout};
  // A 3xx answer therefore comes back as the reply and is refused by the status check below.
  options.follow_redirects = false;
  options.cancel = s.cancel;
  options.max_response_bytes = http::kChatAnswerBytes;

  http::ClientResponse reply;
  try {
    reply = s.client.request(options);
  } catch (const std::exception& e) {
    // A stop also ends the request with an exception; it must be answered as the stop before the
    // failure is logged and turned into a 502.
    http::refuse_if_stopping(s.cancel);
    const std::string context = "对话 网络/TLS错误 provider=" + json::dump_compact(entry) + " model=" + target.model;
    s.console(redact::redact_secrets(
        helpers::net_error_line(context, std::current_exception(), options.url, helpers::proxies_from_environment(s.config.env())),
        4000));
    throw Error(502, "请求上游接口失败：" + redact::redact_secrets(std::string_view(e.what())));
  }
  if (reply.status < 200 || reply.status > 299) {
    // A failure with a friendly wording is reported by that alone; otherwise the upstream body
    // goes along. The upstream status is kept either way.
    const std::string friendly = generation::friendly_chat_error_detail(reply.body, target.model, entry);
    if (!friendly.empty()) throw http::upstream_failure(reply.status, friendly, {}, keys::Scrubber());
    throw http::upstream_failure(reply.status, "上游接口错误：", reply.body, keys::Scrubber());
  }
  Json data;
  try {
    data = http::parse_answer(reply, http::kChatAnswerValues);
  } catch (const std::exception& e) {
    throw Error(502, std::string("解析上游响应失败：") + e.what());
  }
  // Valid JSON that is no object, such as a list, counts as an empty reply and not as a parse
  // failure.
  std::string text = data.is_object() ? std::string(text::trim(providers::text_from_chat_response(data))) : std::string();
  if (text.empty()) text = kEmptyReply;
  return {std::move(text), target.model};
}

Json classify_image_with_provider(const CaptionServices& s, const fs::path& abs_path, std::string_view provider_id,
                                  std::string_view model, std::string_view ms_model, std::string_view prompt) {
  // Held across both lookups of the primary platform and the nested caption call, so the platform
  // recorded is the one that was asked.
  const providers::ProviderStore::HeldLoad held(s.providers);
  const std::string instruction = asset_classification_prompt(prompt);
  const std::string platform = provider_id.empty() ? providers::get_primary_provider_id(s.providers) : std::string(provider_id);
  auto [text, used] = caption_image_with_provider(s, abs_path, instruction, platform, model, ms_model);
  Json record = parse_asset_classification_text(text);
  record["model"] = used;
  record["provider"] = provider_id.empty() ? providers::get_primary_provider_id(s.providers) : std::string(provider_id);
  return record;
}

std::optional<Json> classify_asset_image_best_effort(const CaptionServices& s, const fs::path& abs_path,
                                                     std::string_view provider_id, std::string_view model,
                                                     std::string_view ms_model, std::string_view prompt) {
  try {
    return classify_image_with_provider(s, abs_path, provider_id, model, ms_model, prompt);
  } catch (const std::exception& e) {
    s.console(std::string("素材智能分类失败: ") + failure_text(e));
    return std::nullopt;
  }
}

http::Response classify_asset_library_items(http::Request& request, AssetLibraryStore& store, const Locations& loc,
                                            const CaptionServices& s) {
  http::Binder binder(request);
  auto body = binder.body<models::AssetLibraryClassifyRequest>(
      models::validator<models::AssetLibraryClassifyRequest>(models::Limits{}));
  binder.finish();

  struct Entry {
    std::string id;
    Json result;
    fs::path path;  // empty: refused before the model call
  };
  std::vector<Entry> entries;
  std::shared_ptr<const std::string> library;  // the document as answered: as loaded unless saved
  {
    auto session = store.open();
    for (std::size_t i = 0; i < body->ids.size() && i < kMaxClassify; ++i) {
      const std::string& id = body->ids[i];
      // Starts as a refusal, so each branch below only fills in the reason. A repeated id gets an
      // entry and a model call of its own, and a later successful record overwrites the earlier
      // one on the item.
      Entry entry{id, {{"id", id}, {"ok", false}, {"classification", nullptr}, {"error", ""}}, {}};
      const Json* item = helpers::find_asset_item_in_library(session.view(), id, body->library_id);
      if (item == nullptr) {
        entry.result["error"] = "资产不存在";
      } else {
        const std::string url = helpers::member_text(*item, "url");
        auto path = media::output_file_from_url(loc, url);
        // With an error code the file test below does not throw: a path that cannot be examined
        // counts as a missing file.
        std::error_code ec;
        // Either sign of a picture is enough: the URL's kind or the item's own. The kind is tested
        // before the file, so a missing video is refused as no picture.
        if (helpers::asset_library_media_kind(url) != "image" && helpers::member_text(*item, "kind") != "image") {
          entry.result["error"] = "仅支持图片素材智能分类";
        } else if (!path || !fs::is_regular_file(*path, ec)) {
          entry.result["error"] = "文件不存在";
        } else {
          entry.path = *path;
        }
      }
      entries.push_back(std::move(entry));
    }
    library = session.text();
  }

  // The model calls, with no lock held, all with the provider list as it was when they began.
  const providers::ProviderStore::HeldLoad held(s.providers);
  bool any = false;
  for (Entry& entry : entries) {
    if (entry.path.empty()) continue;
    try {
      Json record = classify_image_with_provider(s, entry.path, body->provider, body->model, body->ms_model, body->prompt);
      entry.result["ok"] = true;
      entry.result["classification"] = std::move(record);
      any = true;
    } catch (const std::exception& e) {
      // Cut by the stop: nothing of the batch is saved, and the request answers the stop.
      http::refuse_if_stopping(s.cancel);
      entry.result["error"] = failure_text(e);
    }
  }

  if (any) {
    auto session = store.open();
    Json& doc = session.doc();
    bool landed = false;
    for (Entry& entry : entries) {
      if (entry.result["ok"] != true) continue;
      // Looked up again by id: pointers from the first session do not outlast its lock.
      Json* item = helpers::find_asset_item_in_library(doc, entry.id, body->library_id);
      if (item == nullptr) {  // deleted while the model was asked
        entry.result["ok"] = false;
        entry.result["classification"] = nullptr;
        entry.result["error"] = "资产不存在";
        continue;
      }
      (*item)["classification"] = entry.result["classification"];
      landed = true;
    }
    // If all the classified items were deleted meanwhile, the document is unchanged and no save is
    // made. The text is taken after the save, so it includes the new records.
    if (landed) session.save();
    library = session.text();
  }

  Json items = Json::array();
  std::int64_t count = 0;
  for (Entry& entry : entries) {
    // Counted after the landing pass, which clears ok for deleted items: two classified and one of
    // them deleted gives 1.
    if (entry.result["ok"] == true) ++count;
    items.push_back(std::move(entry.result));
  }
  // The members are raw JSON text with a leading comma, as they follow the library's value;
  // asset_library_response adds the closing brace.
  return asset_library_response(library, ",\"count\":" + std::to_string(count) + ",\"items\":" + json::dump_compact(items));
}

}  // namespace morvat::libraries
