#include "generation/image_task_query.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "generation/image_saver.hpp"
#include "helpers/common.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "providers/answers.hpp"
#include "providers/image_tasks.hpp"

namespace morvat::generation {

namespace {

constexpr std::string_view kFailurePrefix = "查询上游生图任务失败：";

}  // namespace

Json query_image_task(const ImageTaskQueryServices& services, const models::ImageTaskQueryRequest& payload) {
  const Json provider = services.get_provider(payload.provider_id);
  const std::string provider_id = helpers::member_text(provider, "id");
  std::string provider_name = helpers::member_text(provider, "name");
  if (provider_name.empty()) provider_name = provider_id;

  // An empty id would read the task collection itself, whose first image could be taken for
  // this task's result.
  const std::string task_id(text::trim(payload.task_id));
  if (task_id.empty()) throw Error(400, "任务 ID 不能为空");

  Json answer;
  try {
    answer = services.fetch(text::percent_encode(task_id, ""), provider);
  } catch (const http::ClientError& e) {
    const std::string where = " provider=" + provider_id + " task_id=" + task_id;
    if (e.kind() == http::ClientError::Kind::Status) {
      services.log_net_error("查询生图任务 HTTP状态错误" + where, std::current_exception());
      throw http::upstream_failure(e.status(), kFailurePrefix, e.body(), keys::Scrubber());
    }
    services.log_net_error("查询生图任务 网络/TLS错误" + where, std::current_exception());
    throw Error(502, std::string(kFailurePrefix) + e.message());
  }

  const keys::Scrubber sent = services.sent_secrets ? services.sent_secrets(provider) : keys::Scrubber();
  const std::string status = providers::image_task_status(answer);
  std::optional<Json> image;
  try {
    image = providers::extract_image(answer);
  } catch (const Error&) {
  }

  if (image) {
    auto pictures = std::make_shared<SavedPictures>(services.discard);
    UnlessRecorded keep{pictures};
    std::string url = services.save(*image);
    pictures->stored(url, image_value(*image));
    Json record = {{"status", "succeeded"},
                   {"prompt", ""},
                   {"images", Json::array({std::move(url)})},
                   {"timestamp", services.clock()},
                   {"type", "online"},
                   {"model", ""},
                   {"provider_id", provider_id},
                   {"provider_name", provider_name},
                   {"task_id", task_id},
                   {"request_id", answer.is_object() ? answer.value("id", Json()) : Json("")},
                   {"params", Json{{"provider_id", provider_id}}},
                   {"raw", sent.scrub_json(answer)}};
    services.save_history(record);
    keep.recorded = true;
    services.broadcast(record);
    return record;
  }
  if (tables::contains(tables::IMAGE_TASK_FAILED_STATUSES, status)) {
    return Json{{"status", "failed"},
                {"task_id", task_id},
                {"provider_id", provider_id},
                {"provider_name", provider_name},
                {"error", http::quote_outside(providers::image_task_fail_reason(answer), sent)},
                {"raw", sent.scrub_json(answer)}};
  }
  return Json{{"status", "running"},
              {"task_id", task_id},
              {"provider_id", provider_id},
              {"provider_name", provider_name},
              {"message", "任务仍在生成中"},
              {"raw", sent.scrub_json(answer)}};
}

}  // namespace morvat::generation
