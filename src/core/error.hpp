#pragma once
// The failure any code raises towards the client: a status, a detail and extra headers. It lives
// here, below every layer, so models, helpers and core code can refuse input without knowing about
// the server; the HTTP layer maps it onto a reply.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvat {

// The refusal of work for which no thread, process, descriptor or memory could be had (a passing
// shortage): answered 503 with this detail.
inline constexpr const char* kNoThreadForWork = "服务器暂时无法开始新的处理，请稍后再试";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Answered as {"detail": detail} with `status` and the extra headers.
class Error : public std::runtime_error {
 public:
  Error(int status, Json detail, HeaderList headers = {})
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status), detail_(std::move(detail)), headers_(std::move(headers)) {}
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const HeaderList& headers() const noexcept { return headers_; }

 private:
  int status_;
  Json detail_;
  HeaderList headers_;
};

}  // namespace morvat
