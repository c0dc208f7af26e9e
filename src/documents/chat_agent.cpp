/*
 * Answers one agent chat turn: a chat model is asked whether the message wants text, a new picture
 * or an edit, and the route then writes a text reply or makes the pictures. A keyword heuristic
 * stands in when the model's answer cannot be parsed or the call to it throws, so a broken router
 * degrades the choice instead of ending the turn. Both ways yield the same decision object, which
 * the route reads without knowing its source. The user's message is saved before the decision and
 * the assistant's message after the work, both into the same conversation.
 */
#include "documents/chat_agent.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/prompts.hpp"
#include "core/regex.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "documents/chat_messages.hpp"
#include "documents/chat_turn.hpp"
#include "generation/error_wording.hpp"
#include "generation/image_saver.hpp"
#include "generation/size_rules.hpp"
#include "helpers/chat_stream.hpp"
#include "helpers/protocols.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "media/image.hpp"
#include "media/references.hpp"
#include "media/store.hpp"
#include "models/settings.hpp"
#include "providers/answers.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"

namespace morvat::documents {

namespace {

// Counted back from the end of the history window, which the settings have already shortened.
constexpr std::size_t kRouterHistory = 10;

// `lowered` must already be lower case, since the words alone are lowered here. The match is a
// plain substring search, so a keyword inside a longer word counts too.
bool has_any(std::string_view lowered, const auto& words) {
  for (std::string_view w : words) {
    if (lowered.find(text::lower(w)) != std::string_view::npos) return true;
  }
  return false;
}

bool has_image_word(std::string_view message) {
  return has_any(text::lower(text::trim(message)), prompts::AGENT_IMAGE_KEYWORDS);
}

// The text of a router value: "" for an empty one, else its text form, trimmed.
std::string router_text(const Json* v) {
  // A missing key arrives as a null pointer and has to be caught before the dereference. A value
  // that is no string goes through its text form instead of being refused.
  if (!v || value::is_empty(*v)) return {};
  return std::string(text::trim(value::text_form(*v)));
}

// The one shape for model and heuristic decisions alike; decide_chat_agent_action adds
// "router_model" to it.
Json decision(std::string action, std::string prompt, std::string reply) {
  return Json{{"action", std::move(action)}, {"prompt", std::move(prompt)}, {"reply", std::move(reply)}};
}

}  // namespace

// The returned view points into a function static, so it stays valid after the call. The action
// names in the text are the same strings the code below compares with, so a renamed action has to
// change in both places.
std::string_view agent_router_prompt() {
  static const std::string prompt =
      "你是图片创作聊天 Agent 的意图路由器。只返回 JSON，不要 Markdown。\n"
      "action 只能是 chat、generate_image、edit_image。\n"
      "chat: 普通问答或不需要调用图片工具。\n"
      "generate_image: 用户要求生成、绘制、创建新图片。\n"
      "edit_image: 用户要求修改参考图、上一张图、刚才生成的图，或上传了参考图并要求基于它变化。\n"
      "prompt 是交给生图/改图工具的完整中文提示词；普通聊天时也填用户原话。\n"
      "reply 是可选的短状态文本。";
  return prompt;
}

// Decides from keywords alone. The prompt is the message untrimmed, and the reply stays empty.
Json heuristic_agent_decision(std::string_view message, std::size_t refs, bool has_previous_image) {
  const std::string text = text::lower(text::trim(message));
  const bool image = has_any(text, prompts::AGENT_IMAGE_KEYWORDS);
  const bool edit = has_any(text, prompts::AGENT_EDIT_KEYWORDS);
  std::string action = "chat";
  // With an uploaded picture either kind of keyword means an edit; with just an earlier picture an
  // edit word is needed, so an image word alone asks for a new one. An edit word with no picture
  // at hand falls through to "chat", even beside an image word.
  if (refs > 0 && (edit || image)) action = "edit_image";
  else if (has_previous_image && edit) action = "edit_image";
  else if (image && !edit) action = "generate_image";
  return decision(std::move(action), std::string(message), "");
}

// Repairs the model's answer field by field: no usable object gives the whole heuristic decision,
// while an object with a bad action or an empty prompt keeps its other fields.
Json parse_agent_decision(std::string_view raw_text, std::string_view message, std::size_t refs,
                          bool has_previous_image) {
  const std::string_view text = text::trim(raw_text);
  std::optional<Json> data;
  if (!text.empty()) {
    std::string_view candidate = text;
    // Cuts away prose or a code fence around the object by taking the first "{" to the last "}".
    // The test close > open matters for text like "} {", where the unsigned length would wrap
    // around. Without such a pair the whole text goes to the parser.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
      candidate = text.substr(open, close - open + 1);
    try {
      data = http::parse_answer(candidate, "", http::kChatAnswerValues);
    } catch (const std::exception&) {
      // A parse failure is no error here; the unset value selects the fallback below.
      data.reset();
    }
  }
  Json fallback = heuristic_agent_decision(message, refs, has_previous_image);
  if (!data || !data->is_object()) return fallback;
  std::string action = router_text(value::get(*data, "action"));
  // An action outside the table is replaced by the heuristic's, while the model's prompt and reply
  // are still used.
  if (!tables::contains(prompts::AGENT_ACTIONS, action)) action = fallback["action"].get<std::string>();
  const Json* raw_prompt = value::get(*data, "prompt");
  std::string prompt = raw_prompt && !value::is_empty(*raw_prompt) ? router_text(raw_prompt) : std::string(text::trim(message));
  // Reached when the text chosen above trims to nothing; the message then goes in as it was typed.
  if (prompt.empty()) prompt = std::string(message);
  std::string reply = router_text(value::get(*data, "reply"));
  // An edit needs a picture to work on. With no upload and no earlier picture it becomes a new
  // picture if the message holds an image word, otherwise plain chat.
  if (action == "edit_image" && refs == 0 && !has_previous_image)
    action = has_image_word(message) ? "generate_image" : "chat";
  return decision(std::move(action), std::move(prompt), std::move(reply));
}

Json decide_chat_agent_action(const ChatServices& services, const models::ChatRequest& request,
                              const Json& conversation, const Json& refs) {
  const bool has_previous_image = !helpers::latest_chat_image_refs(conversation, 1).empty();
  const std::size_t ref_count = refs.is_array() ? refs.size() : 0;
  Json fallback = heuristic_agent_decision(request.message, ref_count, has_previous_image);
  ChatEndpoint endpoint;
  // Resolved outside the try, so an exception here ends the turn instead of falling back: both
  // results below report this target's model.
  endpoint.target = providers::resolve_chat_provider(services.providers, request.provider, request.model, request.ms_model);
  const auto settings = services.config.settings();
  const Json window = history_window(conversation, settings->max_history_messages);
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", agent_router_prompt()}});
  // A window of 25 entries starts at index 15, one of 6 at index 0; the comparison keeps the
  // unsigned subtraction from wrapping.
  const std::size_t from = window.size() > kRouterHistory ? window.size() - kRouterHistory : 0;
  for (std::size_t i = from; i < window.size(); ++i) {
    // Records that yield no upstream message are skipped, so fewer than ten may be sent.
    if (auto m = upstream_message_from_record(services.config.locations(), window[i])) messages.push_back(std::move(*m));
  }
  // The uploads themselves are not put in this message: the model learns their number and whether
  // an earlier picture exists, the same facts the heuristic uses.
  messages.push_back(Json{{"role", "user"},
                          {"content", "当前用户输入：" + request.message + "\n本次上传参考图数量：" +
                                          std::to_string(ref_count) + "\n对话中是否已有上一张生成图：" +
                                          (has_previous_image ? "是" : "否") +
                                          "\n请返回 JSON，例如 {\"action\":\"generate_image\",\"prompt\":\"...\",\"reply\":\"...\"}"}});
  // Covers the provider lookup, the call and the reading of the answer; a standard exception from
  // any of them is logged and leads to the heuristic decision.
  try {
    endpoint.provider = request.provider == "modelscope" ? Json::object()
                                                         : providers::get_api_provider(services.providers, request.provider);
    endpoint.apimart = providers::is_apimart_provider(endpoint.provider);
    const auto answer = post_chat_completion(services.chat_call(), endpoint, chat_request_body(endpoint, std::move(messages)));
    const Json raw = chat_answer_document(answer);
    Json result = parse_agent_decision(providers::text_from_chat_response(raw), request.message, ref_count,
                                       has_previous_image);
    // Set on the fallback path as well, so its presence does not show that the model made the
    // decision.
    result["router_model"] = endpoint.target.model;
    return result;
  } catch (const std::exception& e) {
    services.console(std::string("[chat-agent] intent router fallback: ") + e.what());
  }
  fallback["router_model"] = endpoint.target.model;
  return fallback;
}

// "3张" gives 3 and "三张" gives 3 through the numeral table. "12张" gives 1: the 1 is not followed by
// a counter, and the 2 is refused because a digit precedes it. "5张" matches neither form and also
// gives 1.
std::int64_t chat_requested_image_count(std::string_view message) {
  static const Regex digit_form(R"((?<!\d)([1-4])\s*(?:张|幅|个|组|套)(?!\d))");
  static const Regex word_form(R"(([一二两俩三四])\s*(?:张|幅|个|组|套))");
  std::int64_t count = 1;
  if (auto m = digit_form.search(message)) {
    count = m->group(1)[0] - '0';
  } else if (auto w = word_form.search(message)) {
    count = 1;
    for (const auto& [word, n] : prompts::CN_NUMERAL_MAP) {
      if (word == w->group(1)) count = n;
    }
  }
  return std::clamp<std::int64_t>(count, 1, 4);
}

// Tries the wanted id, then the fallback id, then a provider marked primary, then the first
// candidate. Candidates are enabled providers with a non-empty image model list; a missing
// "enabled" key counts as enabled.
Json pick_chat_image_provider(const ChatServices& services, std::string_view provider_id,
                              std::string_view fallback_id) {
  const Json all = services.providers.load_api_providers();
  std::vector<const Json*> candidates;
  for (const Json& p : all) {
    const Json* enabled = value::get(p, "enabled");
    if (enabled && !value::truthy(*enabled)) continue;
    const Json* models = value::get(p, "image_models");
    if (!models || !models->is_array() || models->empty()) continue;
    // The pointers lead into `all`, which must stay alive and unchanged until a provider is
    // returned by copy.
    candidates.push_back(&p);
  }
  for (std::string_view id : {provider_id, fallback_id}) {
    const std::string wanted = text::lower(text::trim(id));
    if (wanted.empty()) continue;
    for (const Json* c : candidates) {
      if (value::get_string(*c, "id") == wanted) return *c;
    }
  }
  if (!candidates.empty()) {
    for (const Json* c : candidates) {
      const Json* primary = value::get(*c, "primary");
      if (primary && value::truthy(*primary)) return *c;
    }
    return *candidates.front();
  }
  // Reached when no provider qualifies as a candidate; the lookup then receives the id as given,
  // not trimmed or lowered.
  return providers::get_api_provider(services.providers, !provider_id.empty() ? provider_id
                                                         : !fallback_id.empty() ? fallback_id
                                                                                : std::string_view("comfly"));
}

// Gives the size as "1024x768", or "" when the reference has no file or its header cannot be used;
// the route then goes on to the requested size.
std::string image_size_from_reference(const ChatServices& services, const Json& ref) {
  const auto path = media::output_file_from_ref(services.config.locations(), ref);
  if (!path) return {};
  try {
    const auto header = media::probe_file(*path);
    if (header.width > 0 && header.height > 0)
      return std::to_string(header.width) + "x" + std::to_string(header.height);
  } catch (const media::ImageShortage&) {
    throw;  // no thread, descriptor or memory to read it: refused, never an edit of unknown size
  } catch (const std::exception& e) {
    services.console(std::string("[chat-agent] failed to read reference image size: ") + e.what());
  }
  return {};
}

http::Response chat_agent_route(http::Request& request, const ChatServices& services) {
  http::Binder b(request);
  auto body = b.body<models::ChatRequest>(
      models::validator<models::ChatRequest>(models::limits_from(*services.config.settings())));
  b.finish();
  const models::ChatRequest& req = *body;
  const auto settings = services.config.settings();
  const std::string user = request_user_id(request);
  Json conversation = open_turn_conversation(services.conversations, user, req);
  const Json attachments = request_attachments(req);
  const Json image_refs = media::image_references(attachments);
  // Stored before any provider is called, so a turn that fails later still leaves the question in
  // the conversation.
  append_and_save(services.conversations, user, conversation, user_message(services.conversations, req, "agent"));

  const Json agent_decision = decide_chat_agent_action(services, req, conversation, image_refs);
  std::string action = value::get_string(agent_decision, "action");
  if (action.empty()) action = "chat";
  Json tool_refs = image_refs;
  std::string inherited_size;
  // Uploads take precedence over the latest generated picture. The size is inherited from that
  // earlier picture alone; an upload's size is not read.
  if (action == "edit_image" && tool_refs.empty()) {
    tool_refs = helpers::latest_chat_image_refs(conversation, 1);
    if (!tool_refs.empty()) inherited_size = image_size_from_reference(services, tool_refs[0]);
  }
  // Keeps an edit from running without references; the picture count is then read from the
  // message, as for any new picture.
  if (action == "edit_image" && tool_refs.empty()) action = "generate_image";

  Json message;
  // Declared outside the image branch so that it lives past the final save. Ended with the branch,
  // it would drop the pictures before their message is recorded. It stays empty on a text turn.
  std::optional<generation::UnlessRecorded> unless_recorded;
  if (action == "generate_image" || action == "edit_image") {
    const Json image_provider = pick_chat_image_provider(
        services, !req.image_provider.empty() ? req.image_provider : req.provider, req.provider);
    // The settings' model holds unless the provider's first listed image model is a string, which
    // then replaces it.
    std::string default_model = settings->image_model;
    if (const Json* models = value::get(image_provider, "image_models");
        models && models->is_array() && !models->empty() && (*models)[0].is_string())
      default_model = (*models)[0].get<std::string>();
    const std::string model =
        helpers::selected_model(Json(!req.image_model.empty() ? req.image_model : default_model), default_model);
    std::string prompt = value::get_string(agent_decision, "prompt");
    if (prompt.empty()) prompt = req.message;
    // A size in the user's own words comes first, then one in the router's prompt, then the
    // inherited size, then the request's. An edit of an earlier 1024x768 picture with no size in
    // the text therefore ignores req.size.
    std::string prompt_size = generation::chat_prompt_size_override(req.message, req.size);
    if (prompt_size.empty()) prompt_size = generation::chat_prompt_size_override(prompt, req.size);
    const std::string image_size = !prompt_size.empty() ? prompt_size : !inherited_size.empty() ? inherited_size : req.size;
    // An edit makes one picture, even when the message says "3张".
    const std::int64_t count = action == "edit_image" ? 1 : chat_requested_image_count(req.message);
    // The loop runs once for each prompt returned, and the message reads local_urls[0], so this
    // list must not be empty.
    const std::vector<std::string> prompts = helpers::chat_split_parallel_prompts(Json(prompt), count);
    const std::string provider_id = value::get_string(image_provider, "id");
    std::string provider_name = value::get_string(image_provider, "name");
    if (provider_name.empty()) provider_name = provider_id;

    http::Context& context = *request.context;
    const auto deps = services.generation(context);
    const generation::MediaSaveDeps save_deps{services.config, services.client, services.console, services.cancel,
                                                   services.own_port()};
    // A turn that fails after some of its pictures were saved takes them with it: no message
    // names them.
    auto saved = generation::saved_pictures_in(services.config.locations());
    // Shares `saved` with the loop and must exist before the first picture is written.
    unless_recorded.emplace(saved);
    Json local_urls = Json::array();
    Json first_raw;
    Json last_image;
    // Pictures are made one after another, and a failure at any of them ends the turn: if the
    // third fails, the two already noted are taken back.
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      Json params = Json::object();
      generation::ImageAnswer answer;
      try {
        answer = generation::generate_ai_image(deps, prompts[i], image_size, req.quality, model, tool_refs, provider_id,
                                               params);
      } catch (const http::ClientError& e) {
        // An answer with an error status keeps its status and body for the wording; other client
        // errors are logged and become a 502.
        if (e.kind() == http::ClientError::Kind::Status) {
          throw generation::image_upstream_failure(e.status(), e.body(), image_size, model);
        }
        services.console(helpers::net_error_line("对话生图 网络/TLS错误 model=" + model, std::current_exception(), "",
                                                 helpers::proxies_from_environment(services.config.env())));
        throw Error(502, "请求上游生图接口失败：" + e.message());
      }
      generation::ImageSaveOptions options;
      options.size = image_size;
      options.quality = req.quality;
      options.provider_name = provider_name;
      options.model = model;
      const std::string url = generation::save_ai_image_to_output(save_deps, answer.image, options);
      // Noted right after the file is written, so that a failure at a later picture finds this
      // one. It also reads answer.image, which is moved away at the end of the pass.
      saved->stored(url, generation::image_value(answer.image));
      local_urls.push_back(url);
      if (i == 0) first_raw = std::move(answer.raw);
      last_image = std::move(answer.image);
    }
    // The actual size comes from the last picture and the usage from the first answer, not a sum
    // over all. Both pointers lead into those values, which must stay untouched until the message
    // is built.
    const Json* actual = value::get(last_image, "actual_size");
    const Json* usage = first_raw.is_object() ? value::get(first_raw, "usage") : nullptr;
    message = Json::object();
    message["id"] = services.conversations.id();
    message["role"] = "assistant";
    message["type"] = "image";
    // The whole prompt, before splitting; "prompts" holds the parts that were sent.
    message["content"] = prompt;
    message["image_url"] = local_urls[0];
    message["image_urls"] = local_urls;
    message["created_at"] = services.conversations.now();
    message["model"] = model;
    message["provider"] = provider_id;
    message["size"] = image_size;
    message["actual_size"] = actual && value::truthy(*actual) ? value::text_form(*actual) : std::string();
    message["image_count"] = static_cast<std::int64_t>(local_urls.size());
    Json prompt_list = Json::array();
    for (const auto& p : prompts) prompt_list.push_back(p);
    message["prompts"] = std::move(prompt_list);
    message["agent_action"] = action;
    message["agent_reply"] = value::get_string(agent_decision, "reply");
    message["used_references"] = tool_refs;
    message["raw_usage"] = usage ? *usage : Json();
  } else {
    message = chat_text_reply(services, req, conversation);
    message["agent_action"] = "chat";
  }
  append_and_save(services.conversations, user, conversation, message);
  // Set after the save has returned: if the save throws, the flag is still false and the pictures
  // go.
  if (unless_recorded) unless_recorded->recorded = true;
  Json reply = Json::object();
  reply["conversation"] = std::move(conversation);
  reply["message"] = std::move(message);
  // "action" is what was carried out, "decision" what the router chose; they differ when an edit
  // without references became a new picture.
  reply["agent"] = Json{{"action", action}, {"decision", agent_decision}};
  return http::Response::json(reply);
}

}  // namespace morvat::documents
