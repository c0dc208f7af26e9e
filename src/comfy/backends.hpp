#pragma once
// The configured ComfyUI servers ("backends"): which request values name media files a run needs
// on its server, the choice of the least-loaded server with this process's own count of runs on
// each, and the node classes a server lacks.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::comfy {

// True when `value` is non-blank text and either the lower-cased input name contains one of the
// media words (image, video, audio, mask, filename, file) or the value ends in a media extension
// (optionally followed by a query).
bool is_comfy_input_media_value(std::string_view input_name, const Json& value);

// The distinct media values of every node's inputs in `params` (node id -> inputs), in
// first-seen order; node entries that are not objects are skipped.
std::vector<std::string> collect_required_comfy_media(const Json& params);

// This process's count of runs holding a reservation on each server. Every read and change
// takes the shared load lock; no network call is ever made under it.
class BackendLoad {
 public:
  BackendLoad(std::mutex& load_lock, const std::vector<std::string>& servers);

  // The choice of a server over the answers of the probes (queue length, files present), in
  // list order; `first` when none answered. With `reserve`, the chosen count rises by one.
  struct Probe {
    std::string address;
    std::int64_t remote_load = 0;
    bool has_images = false;
  };
  std::string choose(const std::vector<Probe>& probes, const std::string& first, bool reserve);

  // Gives one reservation back: the count falls by one when above zero; an unlisted server
  // changes nothing.
  void release(const std::string& address);
  // The table after a save of the server list: exactly these servers, each keeping its count.
  void replace_servers(const std::vector<std::string>& servers);

  std::int64_t count(const std::string& address) const;
  std::map<std::string, std::int64_t> snapshot() const;

 private:
  std::mutex& lock_;
  std::map<std::string, std::int64_t> counts_;
};

// Asks each server (in list order) for its queue length (GET /queue, 1 s) and whether it holds
// every required file; a server that fails is left out with the console line
// "Backend <addr> unreachable: <error>" (a queue past its bounds, 64 MiB and
// http::kNodeCatalogueValues counted before it is read: "ComfyUI 的队列过大：超过 …").
std::vector<BackendLoad::Probe> probe_backends(http::Client& client, const std::vector<std::string>& servers,
                                               const std::vector<std::string>& required,
                                               const diagnostics::LineSink& console);

// Probes and reserves the least-loaded server (ties: one holding the files); the first
// configured server when none answered. The caller releases it once when its run ends.
std::string reserve_best_backend(http::Client& client, BackendLoad& load, const std::vector<std::string>& servers,
                                 const std::vector<std::string>& required, const diagnostics::LineSink& console);

// Releases a reservation when it goes out of scope, whatever path the run takes.
class Reservation {
 public:
  Reservation(BackendLoad& load, std::string address) : load_(load), address_(std::move(address)) {}
  ~Reservation() { load_.release(address_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  const std::string& address() const { return address_; }

 private:
  BackendLoad& load_;
  std::string address_;
};

// The class names (trimmed "class_type" of every node object, sorted, distinct) the server does
// not offer in its GET /object_info (10 s). No names: [] without a request. Throws
// std::runtime_error "ComfyUI 节点列表读取失败：<error>" when the list cannot be read, and
// "ComfyUI 的节点列表过大：超过 64 MiB" (or "…超过 4000000 个值", counted before it is read)
// past its bounds.
std::vector<std::string> comfy_missing_node_classes(http::Client& client, std::string_view comfy_address,
                                                    const Json& workflow);

}  // namespace morvat::comfy
