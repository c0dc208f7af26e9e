#include "app/startup.hpp"

#include <malloc.h>

#include <cmath>
#include <optional>

#include "core/files.hpp"
#include "core/files_paired.hpp"
#include "core/storage_errors.hpp"
#include "core/ids.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "http/url.hpp"
#include "platform/net.hpp"

namespace morvat::app {

double startup_seconds(const Environment& env, std::string_view name, double fallback) {
  const std::optional<std::string> raw = env.get(name);
  if (!raw) return fallback;
  const std::optional<double> value = num::parse_float(*raw);
  if (!value || !std::isfinite(*value)) {
    // The value itself is left out: a misplaced secret must not reach the console.
    throw StartupError("设置 " + std::string(name) + " 不是有效的数字，程序无法启动");
  }
  return *value;
}

void check_image_task_timeout(const Environment& env) {
  startup_seconds(env, "IMAGE_TASK_TIMEOUT", 0);
}

ThreeDAgentTimeouts read_three_d_agent_timeouts(const Environment& env) {
  ThreeDAgentTimeouts t;
  t.plan_timeout = startup_seconds(env, "THREE_D_PLAN_TIMEOUT", t.plan_timeout);
  t.script_repair_timeout =
      startup_seconds(env, "THREE_D_SCRIPT_REPAIR_TIMEOUT", t.script_repair_timeout);
  t.plan_retry_backoff_seconds =
      startup_seconds(env, "THREE_D_PLAN_RETRY_BACKOFF_SECONDS", t.plan_retry_backoff_seconds);
  t.runtime_repair_timeout =
      startup_seconds(env, "THREE_D_RUNTIME_REPAIR_TIMEOUT", t.runtime_repair_timeout);
  t.runtime_repair_budget =
      startup_seconds(env, "THREE_D_RUNTIME_REPAIR_BUDGET", t.runtime_repair_budget);
  return t;
}

ReleaseSourceUrls release_source_urls(const Upstreams& upstreams) {
  return ReleaseSourceUrls{
      upstreams.github_raw_root + "/static/update-notes.json",
      upstreams.modelscope_file_api_root + "VERSION",
      upstreams.modelscope_file_api_root + "static/update-notes.json",
      upstreams.github_home_url,
      upstreams.modelscope_home_url,
      upstreams.connectivity_reference_url,
  };
}

update::ReleaseSources release_sources(const Upstreams& u) {
  const ReleaseSourceUrls derived = release_source_urls(u);
  return update::ReleaseSources{
      .github_repo_url = u.github_repo_url,
      .github_version_url = u.github_version_url,
      .github_tree_url = u.github_tree_url,
      .github_raw_root = u.github_raw_root,
      .github_update_notes_url = derived.github_update_notes_url,
      .modelscope_repo_url = u.modelscope_repo_url,
      .modelscope_file_api_root = u.modelscope_file_api_root,
      .modelscope_tree_url = u.modelscope_tree_url,
      .modelscope_version_url = derived.modelscope_version_url,
      .modelscope_update_notes_url = derived.modelscope_update_notes_url,
      .github_home_url = derived.github_home_url,
      .modelscope_home_url = derived.modelscope_home_url,
      .connectivity_reference_url = derived.connectivity_reference_url,
  };
}

namespace {

bool loopback_origin(std::string_view origin) {
  const auto url = http::parse_url(origin);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  if (!url->user_info.empty() || url->has_query || url->has_fragment) return false;
  if (!url->path.empty() && url->path != "/") return false;
  const auto v4 = platform::ipv4_of_literal(url->host);
  return url->host == "localhost" || url->host == "::1" || (v4 && (*v4)[0] == 127) ||
         (url->host.starts_with("127.") &&
          url->host.find_first_not_of("0123456789.") == std::string::npos);
}

}  // namespace

std::optional<UpdateTestSwitch> update_test_switch(
    const Environment& process_env, bool packaged,
    const std::function<void(std::string_view)>& note) {
  const std::string origin(text::trim(process_env.value("MORVAT_UPSTREAMS_ORIGIN")));
  if (origin.empty() || packaged) return std::nullopt;
  if (!loopback_origin(origin)) {
    note("[update] MORVAT_UPSTREAMS_ORIGIN 不是本机 http(s) 地址，已忽略");
    return std::nullopt;
  }
  UpdateTestSwitch sw{origin, {}};
  const std::string key(text::trim(process_env.value("MORVAT_UPDATE_TEST_PUBLIC_KEY")));
  if (key.size() == 64 && key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    sw.public_key_hex = key;
  } else if (!key.empty()) {
    note("[update] MORVAT_UPDATE_TEST_PUBLIC_KEY 不是 64 位十六进制公钥，已忽略");
  }
  note("[update] 测试开关：更新源、连通性检测与其他外部服务地址指向 " + origin +
       (sw.public_key_hex.empty() ? "" : "，并信任测试签名公钥"));
  return sw;
}

void point_release_sources_at(Upstreams& upstreams, std::string_view origin) {
  const Upstreams moved = Upstreams::pointed_at(origin);
  for (auto member : {&Upstreams::github_repo_url, &Upstreams::github_version_url,
                      &Upstreams::github_tree_url, &Upstreams::github_raw_root,
                      &Upstreams::modelscope_repo_url, &Upstreams::modelscope_file_api_root,
                      &Upstreams::modelscope_tree_url, &Upstreams::github_home_url,
                      &Upstreams::modelscope_home_url, &Upstreams::connectivity_reference_url}) {
    upstreams.*member = moved.*member;
  }
}

void tune_allocator() {
  // Fresh pages cost far more than reused ones (each first touch is a fault; on a virtual machine
  // some fifty times the cost of writing warm memory), so the buffers of large bodies and
  // documents, up to 32 MiB, come from the heap and are reused by the next request; only larger
  // ones are mapped (and advised to huge pages). Fixed values also keep glibc from moving them.
  // Two arenas, not one per busy thread, let threads reuse what others freed (more held twenty
  // tools' output 30-40 MB higher), yet the start's panel builds on every core do not all queue
  // on one lock.
  // The heap grows and shrinks 64 MiB at a time: a large document's request took and gave back
  // small steps of it over a hundred times, and met every page fresh again.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
}

std::string new_runtime_instance_id() { return ids::uuid4_hex(); }

void put_back_unfinished_saves(const Locations& locations, const std::function<void(std::string_view)>& out) {
  const std::vector<files::FilePair> pairs = {{locations.api_env_file, locations.api_providers_file},
                                              {locations.runninghub_workflow_store_file, locations.api_providers_file}};
  const std::vector<files::PutBack> done = files::put_back_unfinished_saves(pairs);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string names = pairs[i].file.filename().string() + " 与 " + pairs[i].partner.filename().string();
    if (done[i].failure) {
      std::string why;
      try {
        std::rethrow_exception(done[i].failure);
      } catch (const std::exception& e) {
        why = files::failure_text(e);
      } catch (...) {
      }
      out("[start] 上次未完成的保存未能撤回（" + names + "，下次启动时再试）：" + why);
    } else if (done[i].put_back) {
      out("[start] 上次未完成的保存已撤回：" + names + " 回到了最后一次成功保存的内容");
    }
  }
}

}  // namespace morvat::app
