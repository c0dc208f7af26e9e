#pragma once
// The fixed outside addresses of this release, in one place. They are not user settings; the App
// holds one Upstreams value, and tests build one pointed at a fake server on 127.0.0.1.
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace morvat {

struct Upstreams {
  // The default OpenAI-compatible gateway (the default of COMFLY_BASE_URL).
  std::string comfly_base_url = "https://ai.comfly.chat";

  // Release sources of the program (repository "Quillmere").
  std::string github_repo_url = "https://github.com/morvat-ai/Quillmere";
  std::string github_version_url = "https://raw.githubusercontent.com/morvat-ai/Quillmere/main/VERSION";
  std::string github_tree_url = "https://api.github.com/repos/morvat-ai/Quillmere/git/trees/main?recursive=1";
  std::string github_raw_root = "https://raw.githubusercontent.com/morvat-ai/Quillmere/main";
  std::string modelscope_repo_url = "https://www.modelscope.cn/studios/morvat-ai/Quillmere";
  std::string modelscope_file_api_root =
      "https://www.modelscope.cn/api/v1/studio/morvat-ai/Quillmere/repo?Revision=master&FilePath=";
  std::string modelscope_tree_url =
      "https://www.modelscope.cn/api/v1/studio/morvat-ai/Quillmere/repo/files?Revision=master&Recursive=true";
  // Reachability probes beside the release sources: the two home pages (ModelScope's on a host
  // other than the studio's) and an outside reference address.
  std::string github_home_url = "https://github.com/";
  std::string modelscope_home_url = "https://modelscope.cn/";
  std::string connectivity_reference_url = "https://www.google.com/generate_204";

  // RunningHub.
  std::string runninghub_default_base_url = "https://www.runninghub.cn";
  // The Host header of the classic task API, whatever base URL the entry names.
  std::string runninghub_app_host = "www.runninghub.cn";
  std::string runninghub_model_registry_url =
      "https://raw.githubusercontent.com/HM-RunningHub/ComfyUI_RH_OpenAPI/main/models_registry.json";
  std::string runninghub_llm_base_url = "https://llm.runninghub.cn/v1";
  std::vector<std::string> runninghub_llm_models_urls = {
      "https://llm.runninghub.cn/v1/models",
      "https://llm.runninghub.ai/v1/models",
  };

  // Volcano Engine: the Ark interface of region cn-beijing, and the OpenAPI host of its asset
  // actions (a host name; the calls go over HTTPS).
  std::string volcengine_default_base_url = "https://ark.cn-beijing.volces.com/api/v3";
  std::string volcengine_ark_asset_host = "open.volcengineapi.com";
  std::string volcengine_ark_asset_scheme = "https";

  // ModelScope inference.
  std::string modelscope_chat_base_url = "https://api-inference.modelscope.cn/v1";

  // The anonymous temporary file hosts that hand local media out as public links (the defaults of
  // LITTERBOX_UPLOAD_URL and TEMP_SH_UPLOAD_URL).
  std::string litterbox_upload_url = "https://litterbox.catbox.moe/resources/internals/api.php";
  std::string temp_sh_upload_url = "https://temp.sh/upload";

  // The cloud account service's API root, used when VRTN_BASE_URL is unset.
  std::string vrtn_base_url = "https://cloud.vrtn.ai/api/v1";

  // Every address moved to `origin` (such as "http://127.0.0.1:8123"), paths and queries kept;
  // the asset host (with its scheme) and the RunningHub Host name become the origin's. For tests
  // with a fake upstream.
  static Upstreams pointed_at(std::string_view origin);
};

// The cloud account service's API root as the program uses it now: VRTN_BASE_URL read at this
// moment (set to "" it stays ""), else `fallback` (Upstreams::vrtn_base_url); every trailing "/"
// removed, nothing else changed.
std::string vrtn_base_url(const Environment& env, std::string_view fallback);

}  // namespace morvat
