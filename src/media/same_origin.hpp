#pragma once
// The check of the routes that create, change, reveal, import or send out local files: the page
// that sent the request must be this server's own. Routes use the router's
// `same_origin_required` marker; this is the same check for use inside a handler.
#include "http/request.hpp"

namespace morvat::media {

// Passes a request without a Host header; otherwise the Origin (else the Referer) must name the
// request's own scheme and Host. An absent source and an Origin of "null" are foreign. Throws
// http::Error 403 "只允许从当前页面导入本地图片".
void ensure_same_origin_request(const http::Request& request);

}  // namespace morvat::media
