#pragma once
// Media between the local store and RunningHub: a finished task's outputs copied into the results
// folder (handed on as "/assets/output/MV-..." URLs), and the file behind a local media URL that
// is about to be uploaded, never outside its media folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/locations.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

// Downloads one output (http(s) at every hop, no link-local address nor this server's port, at
// most 200 MiB, no key sent) and stores it as a new "MV-..." file of the results folder under the
// extension of `remote` itself (else of the reply's type, else png). Returns its local URL;
// `remote` unchanged when it is no http(s) URL or the reply is no success (nothing written).
// Transport failures, the guard's refusal, the size cap (http::Error 413) and write failures
// are thrown to the caller. Blocks the calling thread.
std::string runninghub_store_remote_output(const Context& ctx, std::string_view remote, const http::Timeouts& timeouts,
                                           std::uint64_t max_bytes = helpers::kRemoteMediaMaxBytes);

// The existing file or folder a local media URL names: "/assets/input/" and "/input/" in the
// uploads folder, "/assets/output/" in the results folder (query cut, percent-decoded, "\" read
// as "/", no ".." and no link leading out), other "/assets/" and "/output/" URLs as the media store
// resolves them; nullopt for anything else.
std::optional<std::filesystem::path> runninghub_local_asset_path(const Locations& loc, std::string_view url);

}  // namespace morvat::runninghub
