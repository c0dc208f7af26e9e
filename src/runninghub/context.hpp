#pragma once
// What every RunningHub operation reads: the configuration (keys from the environment at each
// call, the fixed addresses, the data folders), the provider list, and for outside calls the
// App's client, a cancel flag and per-call time-outs. Nothing here is cached between calls.
#include <atomic>
#include <chrono>

#include "core/config.hpp"
#include "http/client.hpp"
#include "providers/store.hpp"

namespace morvat::runninghub {

struct CallTimeouts {
  // Each registry source (OpenAPI model list, public registry file).
  http::Timeouts registry{.connect = std::chrono::seconds(30),
                          .read = std::chrono::seconds(30),
                          .write = std::chrono::seconds(30)};
  // Each host of the LLM gateway's model list.
  http::Timeouts llm{.connect = std::chrono::seconds(20),
                     .read = std::chrono::seconds(20),
                     .write = std::chrono::seconds(20)};
};

struct Context {
  const Config& config;
  const providers::ProviderStore& store;
  http::Client& client;
  CallTimeouts timeouts = {};
  const std::atomic<bool>* cancel = nullptr;  // ends waiting calls when the program stops
  // False for a request from another machine: keys saved on this machine are not used then,
  // only a key the record itself carries (typed in a settings form).
  bool stored_keys = true;
  // This server's port: downloads of task outputs never come back to it.
  int server_port = 0;
};

}  // namespace morvat::runninghub
