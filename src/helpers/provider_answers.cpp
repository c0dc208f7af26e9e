#include "helpers/provider_answers.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/env.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace morvat::helpers {

std::optional<std::string> extract_task_id(const Json& data) {
  // A loop rather than recursion: answers nested to any depth must not grow the stack.
  const Json* current = &data;
  while (current->is_object()) {
    const Json* task_id = value::get(*current, "task_id");
    if (!value::is_empty(task_id)) return value::text_form(*task_id);
    const Json* id = value::get(*current, "id");
    if (!value::is_empty(id)) {
      std::string s = value::text_form(*id);
      if (text::starts_with(s, "task")) return s;
    }
    const Json* nested = value::get(*current, "data");
    if (nested && nested->is_array() && !nested->empty()) {
      current = &nested->front();  // later elements are never examined
      continue;
    }
    if (nested && nested->is_object()) {
      current = nested;
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string extract_task_id_from_text(std::string_view text) {
  static const Regex pattern(R"((?:task_id|taskId|task id)\s*[=:：]\s*([A-Za-z0-9_.:-]+))",
                             Regex::IgnoreCase);
  auto m = pattern.search(text);
  return m ? std::string(m->group(1)) : std::string();
}

Json image_task_data(const Json& payload) {
  if (payload.is_object()) {
    const Json* inner = value::get(payload, "data");
    if (inner && inner->is_object()) return *inner;
    return payload;
  }
  return Json::object();
}

const Json& unwrap_apimart_response(const Json& raw) {
  if (raw.is_object() && !raw.contains("choices")) {
    const Json* inner = value::get(raw, "data");
    if (inner && inner->is_object()) return *inner;
  }
  return raw;
}

bool looks_like_html_response(std::string_view text) {
  std::string sample = text::lower(text::cp_cut(text::ltrim(text), 200));
  return text::starts_with(sample, "<!doctype html") || text::starts_with(sample, "<html") ||
         sample.find("<head") != std::string::npos;
}

bool looks_like_generated_image_url(std::string_view value) {
  static const Regex image_end(R"(\.(png|jpe?g|webp|gif|bmp|tiff?)$)");
  std::string_view s = text::trim(value);
  if (s.empty()) return false;
  if (text::starts_with(s, "data:image/")) return true;
  std::string_view cut = s.substr(0, s.find('?'));
  cut = cut.substr(0, cut.find('#'));
  std::string lowered = text::lower(cut);
  bool prefix = text::starts_with(s, "http://") || text::starts_with(s, "https://") ||
                text::starts_with(s, "/output/") || text::starts_with(s, "/assets/");
  return prefix && image_end.contains(lowered);
}

bool looks_like_image_media_url(std::string_view value) {
  static const Regex image_end(R"(\.(png|jpe?g|webp|gif|bmp|tiff)$)");
  std::string s = text::lower(text::trim(value));
  if (s.empty()) return false;
  if (text::starts_with(s, "data:image/")) return true;
  if (text::starts_with(s, "asset://")) return false;
  std::string path = split_url(s).path;
  // The ";" parameters of the last segment are not part of the file name.
  std::size_t last_slash = path.rfind('/');
  std::size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) path.resize(semi);
  return image_end.contains(path.empty() ? s : path);
}

bool images_api_unsupported(std::string_view response_body) {
  std::string body = text::lower(response_body);
  return body.find("images api is not supported") != std::string::npos ||
         body.find("not supported for this platform") != std::string::npos;
}

ProxyList proxies_from_environment(const Environment& env) {
  std::vector<std::pair<std::string, std::string>> proxies;
  auto put = [&](const std::string& scheme, const std::string& address) {
    for (auto& p : proxies) {
      if (p.first == scheme) {
        p.second = address;
        return;
      }
    }
    proxies.emplace_back(scheme, address);
  };
  auto drop = [&](const std::string& scheme) {
    std::erase_if(proxies, [&](const auto& p) { return p.first == scheme; });
  };
  auto vars = env.snapshot();
  for (const auto& [name, value] : vars) {
    std::string lowered = text::ascii_lower(name);
    if (!value.empty() && text::ends_with(lowered, "_proxy")) put(lowered.substr(0, lowered.size() - 6), value);
  }
  // Under CGI the HTTP_PROXY variable comes from a request header and cannot be trusted.
  if (vars.count("REQUEST_METHOD")) drop("http");
  for (const auto& [name, value] : vars) {
    if (!text::ends_with(name, "_proxy")) continue;
    std::string scheme = text::ascii_lower(name.substr(0, name.size() - 6));
    if (!value.empty()) {
      put(scheme, value);
    } else {
      drop(scheme);
    }
  }
  return proxies;
}

namespace {

constexpr std::size_t kMaxChain = 6;
constexpr std::size_t kMaxMessage = 200;

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// "http://user:secret@proxy:3128" -> "http://proxy:3128": the address without its credentials.
std::string proxy_without_user_info(std::string_view address) {
  std::size_t start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::size_t at = address.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(address.substr(at + 1));
}

std::string proxy_text(const ProxyList& proxies) {
  if (!proxies) return "?";
  if (proxies->empty()) return "无";
  std::string out = "{";
  bool first = true;
  for (const auto& [scheme, address] : *proxies) {
    if (!first) out += ", ";
    first = false;
    out += "'" + scheme + "': '" + proxy_without_user_info(address) + "'";
  }
  out += "}";
  return out;
}

struct ChainEntry {
  std::string type;
  std::string message;
  std::exception_ptr next;
};

ChainEntry describe(const std::exception_ptr& e) {
  ChainEntry entry;
  if (!e) return entry;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    entry.type = demangled_type_name(typeid(ex));
    entry.message = ex.what();
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&ex)) entry.next = nested->nested_ptr();
  } catch (const std::nested_exception& nested) {
    entry.type = demangled_type_name(typeid(nested));
    entry.next = nested.nested_ptr();
  } catch (...) {
    entry.type = "unknown";
  }
  return entry;
}

}  // namespace

std::string net_error_line(std::string_view context, const std::exception_ptr& exc,
                           std::string_view url, const ProxyList& proxies) {
  std::vector<std::string> chain;
  std::exception_ptr current = exc;
  while (current && chain.size() < kMaxChain) {
    ChainEntry entry = describe(current);
    chain.push_back(entry.type + ": " + text::cp_cut(entry.message, kMaxMessage));
    if (entry.next == current) break;
    current = entry.next;
  }
  std::string shown_url;
  if (!url.empty()) {
    shown_url = http::redact_url(url);
  } else if (exc) {
    // Errors of the HTTP client carry the URL of their request (already redacted).
    try {
      std::rethrow_exception(exc);
    } catch (const http::ClientError& e) {
      shown_url = e.url();
    } catch (...) {
    }
  }
  if (shown_url.empty()) shown_url = "?";
  std::string line = "[NET-ERR] ";
  line += context;
  line += " | url=" + shown_url + " | sys_proxy=" + proxy_text(proxies) + " | ";
  line += text::join(chain, " <- ");
  return line;
}

void log_net_error(std::string_view context, const std::exception_ptr& exc, std::string_view url,
                   const ProxyList& proxies, std::ostream& out) {
  try {
    out << net_error_line(context, exc, url, proxies) << '\n' << std::flush;
    return;
  } catch (...) {
  }
  try {
    ChainEntry entry = describe(exc);
    std::string type = entry.type;
    if (std::size_t cut = type.rfind("::"); cut != std::string::npos) type = type.substr(cut + 2);
    out << "[NET-ERR] " << context << " | " << type << ": " << entry.message << '\n' << std::flush;
  } catch (...) {
    // Logging never changes the course of the request that failed.
  }
}

}  // namespace morvat::helpers
