#pragma once
// Showing and saving media without knowing where it lives: GET /api/view (a ComfyUI file name,
// asked of every configured ComfyUI server, else the local uploads or results folder) and
// GET /api/download-output (a stored file, or a remote file relayed through this server).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::http {
class Client;
class OutsideCallExecutor;
}  // namespace morvat::http

namespace morvat::media {

struct ViewOptions {
  std::vector<std::string> comfyui_instances;  // "host:port", in order
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds read{1000};
};

// Each ComfyUI server's answer is relayed (http::start_relay, the transfer and the reply's
// producer on `executor`) once its head says 200; any other status, or a failure before the head,
// asks the next server, then the local folders.
http::Response view_image(http::Request& request, const Locations& loc, http::Client& client,
                          http::OutsideCallExecutor& executor, const ViewOptions& options);

struct DownloadOptions {
  int server_port = 0;  // this server's port: a remote URL may not lead back to it
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds read{60'000};
};

// A local file (by local media URL, or by the bare name of a file in the results, uploads or
// library folder) as a file reply; otherwise the remote http(s) file relayed by http::start_relay
// with the upstream's type and length (the transfer and the reply's producer run on `executor`;
// the calling thread waits for the upstream's head; a client that leaves cancels the transfer).
// 400 "无效的下载地址" for anything else, 502 "远程文件下载失败：..." when the upstream fails or the
// URL is refused.
http::Response download_output(http::Request& request, const Locations& loc, http::Client& client,
                               http::OutsideCallExecutor& executor, const DownloadOptions& options);

}  // namespace morvat::media
