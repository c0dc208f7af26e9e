/*
 * Turns one reference string into a path the tool can open. jimeng_prepare_local_media trims it
 * and tries the accepted forms in a fixed order; paths to existing files are returned as they are,
 * while data URLs and web URLs go through create_temp and write_all. Each temporary file is
 * registered in the caller's TempFiles, so a returned path may stop existing once that object is
 * destroyed, and it must outlive the tool run. JimengServices::call builds the JimengCall that
 * supplies the client, cancel flag, port and temporary folder used here.
 */
#include "jimeng/references.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "http/mime.hpp"
#include "media/store.hpp"

namespace morvat::jimeng {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

JimengCall JimengServices::call(bool peer_is_loopback, const std::atomic<bool>* cancel) const {
  return JimengCall{.config = config,
                    .client = client,
                    .run = [run = run, cancel](const std::vector<std::string>& args, std::chrono::seconds timeout) {
                      // `run` is copied into the lambda, but `cancel` stays a plain pointer, so
                      // the flag must outlive the returned call.
                      return run(args, timeout, cancel);
                    },
                    .console = console,
                    .cancel = cancel,
                    .server_port = server_port ? server_port() : 0,
                    .peer_is_loopback = peer_is_loopback,
                    .temp_dir = temp_dir};
}

TempFiles::~TempFiles() {
  for (const fs::path& path : paths_) {
    std::error_code ec;
    // The error_code overload does not throw, so one file that cannot be removed neither escapes
    // the destructor nor stops the removal of the rest.
    fs::remove(path, ec);
  }
}

namespace {

// Owns one descriptor, with -1 for none; copying is deleted because two owners would close the
// same number twice. from_web also reads `fd` to tell whether its file exists yet.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string default_extension(std::string_view kind) {
  if (kind == "video") return ".mp4";
  if (kind == "audio") return ".mp3";
  return ".png";
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  // Any lookup error counts as "no file" instead of throwing, which matters because a whole data
  // URL can arrive here as a path far too long for the system.
  return fs::is_regular_file(path, ec);
}

// A new, exclusively created "jimeng_ref_<random><ext>", listed in `temps` before it is filled.
void create_temp(const JimengCall& call, const std::string& ext, TempFiles& temps, Fd& out, fs::path& path) {
  const fs::path folder = call.temp_dir.empty() ? fs::temp_directory_path() : call.temp_dir;
  std::string pattern = (folder / "jimeng_ref_XXXXXX").string() + ext;
  // mkostemps overwrites the six X's in place and needs the suffix length to find them (4 for
  // ".png"); afterwards `pattern` holds the real name. O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  out.fd = fd;
  path = pattern;
  temps.add(path);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write the temporary file");
    }
    // write may take fewer bytes than offered, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The extension of the URL path's last segment, dot included and case kept; "" when it has none
// or it is no short plain word (it becomes part of a file name).
std::string url_extension(std::string_view url) {
  const std::string path = helpers::split_url(url).path;
  const std::string_view name = helpers::last_path_segment(path);
  const auto first = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  // Leading dots do not start an extension: ".hidden" has its last dot at 0 and its first other
  // character at 1, so it gives "", while "a.tar.gz" gives ".gz". A bare trailing dot fails the
  // length check below, whose limit of 16 includes the dot.
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
  const std::string_view ext = name.substr(dot);
  const bool plain = ext.size() >= 2 && ext.size() <= 16 && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  return plain ? std::string(ext) : std::string();
}

std::string from_data_url(const JimengCall& call, std::string_view ref, std::string_view kind, TempFiles& temps) {
  const auto marker = ref.find(";base64,");
  if (marker == std::string_view::npos) throw Error(400, "即梦参考素材 data URL 缺少 base64 数据");
  const std::string_view header = ref.substr(0, marker);
  std::string_view mime;
  if (const auto colon = header.find(':'); colon != std::string_view::npos) {
    mime = header.substr(colon + 1);
    // Parameters after the type are dropped: "data:image/png;charset=x" leaves "image/png".
    mime = mime.substr(0, mime.find(';'));
  }
  // Decoded before any file exists, so a bad payload leaves nothing behind.
  const std::optional<std::string> bytes = base64::decode_lenient(ref.substr(marker + 8));
  if (!bytes) throw Error(400, "即梦参考素材 data URL 的 base64 数据无法解码");
  std::string ext(http::guess_extension(mime));
  if (ext.empty()) ext = default_extension(kind);
  Fd out;
  fs::path path;
  create_temp(call, ext, temps, out, path);
  write_all(out.fd, *bytes);
  return path.string();
}

std::string from_web(const JimengCall& call, const std::string& url, std::string_view kind, TempFiles& temps) {
  Fd out;
  fs::path path;
  const auto open_file = [&](const http::ResponseHeaders& headers) {
    // Runs for the response head and once more after the download; only the first call creates a
    // file, so later ones cannot replace the one being written.
    if (out.fd >= 0) return;
    std::string ext = url_extension(url);
    if (ext.empty()) ext = http::guess_extension(headers.value_or("Content-Type", ""));
    if (ext.empty()) ext = default_extension(kind);
    create_temp(call, ext, temps, out, path);
  };
  http::RequestOptions request = http::RequestOptions::get(url);
  request.timeouts = {.connect = 20s, .read = 300s, .write = 60s};
  request.guard = http::UrlGuard{.server_port = call.server_port};
  // The file is opened from the head because its name may depend on Content-Type, and the chunk
  // callback needs a valid descriptor.
  request.on_head = [&](int, const http::ResponseHeaders& headers) { open_file(headers); };
  http::ClientResponse answer;
  try {
    answer = call.client.download(
        request, [&](std::string_view chunk) { write_all(out.fd, chunk); }, helpers::kRemoteMediaMaxBytes,
        call.cancel);
  } catch (const http::ClientError& e) {
    if (e.kind() == http::ClientError::Kind::TooLarge) throw Error(413, "文件太大，无法下载");
    throw Error(502, "远程文件下载失败：" + e.message());
  } catch (const std::system_error& e) {
    // Failures to create or write the file inside the callbacks surface here and are reported like
    // a failed download.
    throw Error(502, std::string("远程文件下载失败：") + e.what());
  }
  // The status is judged only after the transfer; a file already created for an error reply stays
  // listed in `temps` and is removed with it.
  if (answer.status < 200 || answer.status > 299) {
    throw Error(502, "远程文件下载失败：HTTP " + std::to_string(answer.status));
  }
  open_file(answer.headers);  // a reply without body still gives its (empty) file
  return path.string();
}

}  // namespace

std::string jimeng_file_url_path(std::string_view url) {
  std::string path = text::percent_decode(helpers::split_url(url).path);
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The slash goes only before a drive letter, colon and slash, so "/D:/a.png" becomes "D:/a.png"
  // while "/D:" stays whole; the size test comes first to keep the indexing in range.
  if (path.size() >= 4 && path[0] == '/' && is_letter(path[1]) && path[2] == ':' && path[3] == '/') path.erase(0, 1);
  return path;
}

std::string jimeng_prepare_local_media(const JimengCall& call, std::string_view ref_in, std::string_view kind,
                                       TempFiles& temps) {
  const std::string ref(text::trim(ref_in));
  if (ref.empty()) return {};
  // Checked before the peer test, so remote peers may use these forms too. A miss ends in 404 and
  // is not retried as a plain path.
  if (ref.starts_with("/output/") || ref.starts_with("/assets/")) {
    const auto file = media::output_file_from_url(call.config.locations(), ref);
    if (!file || !regular_file(*file)) throw Error(404, "即梦参考素材不存在：" + ref);
    return file->string();
  }
  if (call.peer_is_loopback) {
    if (ref.starts_with("file://")) {
      std::string path = jimeng_file_url_path(ref);
      if (regular_file(path)) return path;
    }
    // Comes before the URL forms, so an existing file whose name looks like one wins; a relative
    // path is resolved against the process's working directory.
    if (regular_file(ref)) return ref;
  }
  if (ref.starts_with("data:")) return from_data_url(call, ref, kind, temps);
  if (ref.starts_with("http://") || ref.starts_with("https://")) return from_web(call, ref, kind, temps);
  throw Error(400, "即梦 CLI 只支持本地文件参考素材，无法读取：" + text::cp_cut(ref, 120));
}

}  // namespace morvat::jimeng
