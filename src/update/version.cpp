/*
 * Splits version texts into runs of digits, orders two texts by those runs, and reads a source's
 * version line over HTTP. The comparison and the fetch share the same splitter: one walks the runs
 * pair by pair, the other only asks whether there is at least one. The fetch starts from a result
 * marked as failed and sets ok only after the line has passed its checks.
 */
#include "update/version.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace morvat::update {

std::vector<std::string> version_tuple(std::string_view value) {
  std::vector<std::string> key;
  std::string run;
  bool in_run = false;
  const auto close = [&] {
    if (!in_run) return;
    // "007" is kept as "7"; a run of zeros alone has no other digit to start from and becomes "0".
    const auto first = run.find_first_not_of('0');
    key.push_back(first == std::string::npos ? "0" : run.substr(first));
    run.clear();
    in_run = false;
  };
  for (std::size_t i = 0; i < value.size();) {
    const text::Decoded d = text::decode_one(value, i);
    i += d.length;
    // Invalid bytes and non-digits both give -1, so either one ends the current run.
    const int digit = d.valid ? text::decimal_value(d.cp) : -1;
    if (digit < 0) {
      close();
      continue;
    }
    in_run = true;
    run.push_back(static_cast<char>('0' + digit));
  }
  close();
  return key;
}

bool version_gt(std::string_view a, std::string_view b) {
  const auto ka = version_tuple(a);
  const auto kb = version_tuple(b);
  const std::size_t n = std::max(ka.size(), kb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Both choices make a temporary string, which the reference keeps alive for this pass.
    const std::string& x = i < ka.size() ? ka[i] : "0";
    const std::string& y = i < kb.size() ? kb[i] : "0";
    if (x == y) continue;
    // Without leading zeros a longer run is the larger number.
    if (x.size() != y.size()) return x.size() > y.size();
    // With equal lengths, the text order of ASCII digits is also their number order.
    return x > y;
  }
  return false;
}

std::string first_version_line(std::string_view content) {
  const auto lines = text::splitlines(text::trim(content));
  return lines.empty() ? std::string() : std::string(text::trim(lines.front()));
}

Json fetch_remote_version(const SourceAccess& access, const std::string& url, double timeout) {
  Json result = {{"version", ""}, {"ok", false}, {"error", ""}, {"url", url}};
  if (url.empty()) {
    result["error"] = "missing url";
    return result;
  }
  http::RequestOptions request = updater_request(access, with_time_stamp(access, url), timeout, http::kVersionFileBytes);
  // A line needs no compression, and its declared length is then refused before it is read.
  request.accept_encoding = false;
  http::ClientResponse r;
  try {
    r = access.client->request(request);
  } catch (const http::ClientError& e) {
    result["error"] = e.what();
    return result;
  }
  if (r.status < 200 || r.status > 399) {
    result["error"] = "HTTP " + std::to_string(r.status);
    return result;
  }
  const std::string candidate = first_version_line(text::sanitize_utf8(r.body));
  const bool has_digit = !version_tuple(candidate).empty();
  // A line with '<' or '{' is refused even if it has digits, as an HTML or JSON reply would.
  if (candidate.empty()) {
    result["error"] = "空版本文件";
  } else if (candidate.find('<') != std::string::npos || candidate.find('{') != std::string::npos ||
             !has_digit || text::cp_length(candidate) > kMaxVersionChars) {
    result["error"] = "版本文件格式异常";
  } else {
    result["version"] = candidate;
    result["ok"] = true;
  }
  return result;
}

}  // namespace morvat::update
