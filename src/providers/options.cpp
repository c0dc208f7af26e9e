/*
 * Copies four platform addresses from Upstreams into a fresh ProviderOptions, whose other members
 * keep the defaults given where they are declared.
 */
#include "providers/options.hpp"

namespace morvat::providers {

ProviderOptions ProviderOptions::from(const Upstreams& upstreams) {
  ProviderOptions options;
  options.modelscope_chat_base_url = upstreams.modelscope_chat_base_url;
  options.runninghub_default_base_url = upstreams.runninghub_default_base_url;
  options.runninghub_llm_base_url = upstreams.runninghub_llm_base_url;
  options.volcengine_default_base_url = upstreams.volcengine_default_base_url;
  return options;
}

}  // namespace morvat::providers
