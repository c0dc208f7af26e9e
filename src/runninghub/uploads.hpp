#pragma once
// Media handed to RunningHub. The classic upload (AI-app and workflow runs, the asset upload
// route) sends a local media file or a downloaded remote file to "/task/openapi/upload" and gets
// back the file name that task fields take; the OpenAPI v2 upload (hosted-model runs) sends a local
// picture to "media/upload/binary" and gets back a URL RunningHub can read.
//
// Local files go out streamed from disk, never read whole. Remote addresses are fetched only
// through the guarded download (http(s) at every hop, at most 20 redirects, no link-local address
// nor this server's port, 200 MiB, no key sent). Every call blocks its thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

// What one classic upload sends as its `file` part.
struct UploadMedia {
  std::string filename;
  std::string content_type;
  std::filesystem::path file;  // a local file (sent from disk), else empty
  std::string bytes;           // a downloaded remote file
  std::uint64_t size = 0;

  http::MultipartPart part() const;
};

// The media behind an address (trimmed): a local media URL's existing regular file (its own name,
// the type of its extension), else an http(s) address downloaded (the last path segment as it is
// written, else "asset.bin"; the reply's whole Content-Type). nullopt for any other address, a
// folder, and an address the download guard refuses. A download answered with 400 or more is the
// client's status error; the size cap is http::Error 413; transport failures pass through.
std::optional<UploadMedia> runninghub_resolve_upload_media(const Context& ctx, std::string_view address,
                                                           const http::Timeouts& timeouts);

// The classic upload of one address for a run: RunningHub's fileName, or "" when the address is
// empty or unusable or its media has no bytes (nothing sent then). The key is looked up once the
// media is read (400 without one). A refused reply is 502 (its msg, else "RunningHub 上传素材失败："
// and the reply); the reply's status is not looked at; a body that is no JSON passes its error.
std::string runninghub_upload_local_to_filename(const Context& ctx, const Json& provider, const Json& address,
                                                bool use_wallet, const http::Timeouts& timeouts);

// POST /api/runninghub/upload-asset {url, useWallet}: {success, data: {fileName, fileType}}, every
// silent outcome of the upload above worded as an HTTP error.
http::Response runninghub_upload_asset(http::Request& request, const Context& ctx);

// The OpenAPI v2 upload of one reference {url}: a local "/output/" or "/assets/" file is uploaded
// (its own 120 s time-outs) and RunningHub's URL returned; any other http(s) URL comes back as it
// is; anything else gives "". A status outside 2xx is the client's status error; 502 "RunningHub
// 上传图片未返回 download_url：" when the answer names no URL. 400 without a key, before the file
// is opened.
std::string runninghub_upload_reference(const Context& ctx, const Json& provider, const Json& reference);

}  // namespace morvat::runninghub
