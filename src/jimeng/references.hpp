#pragma once
// Reference media for the Jimeng tool, which reads references only from local files: a local
// media URL, a file:// URL or a plain path names a file that exists; a data URL or an http(s) URL
// is written to a new temporary file "jimeng_ref_<random><ext>" that the call's TempFiles removes.
#include <string>
#include <string_view>

#include "jimeng/tool_call.hpp"

namespace morvat::jimeng {

// The local path the tool is to read for one reference ("" for a blank one). `kind` ("video",
// "audio", else image) only chooses the default extension (".mp4", ".mp3", ".png").
// Errors (Error): 404 "即梦参考素材不存在：<ref>" for a local media URL naming no file; 400
// "即梦参考素材 data URL 缺少 base64 数据", 400 for base64 that does not decode; 413
// "文件太大，无法下载" and 502 "远程文件下载失败：<reason>" for downloads; 400
// "即梦 CLI 只支持本地文件参考素材，无法读取：<first 120 characters>" for anything else, which
// includes file:// URLs and plain paths from a peer that is not this computer.
// The path of a file:// URL, percent-decoded: file:///C:/x gives "C:/x", file:///tmp/x "/tmp/x".
std::string jimeng_file_url_path(std::string_view url);

std::string jimeng_prepare_local_media(const JimengCall& call, std::string_view ref, std::string_view kind,
                                       TempFiles& temps);

}  // namespace morvat::jimeng
