/*
 * Formats events as one-line JSON records and sends each to the console, then to a capped file.
 * Trouble with the console or the folder does not reach the caller.
 */
#include "cloud/proxy_log.hpp"

#include <system_error>

#include "core/value.hpp"

namespace morvat::cloud {

namespace {

bool withheld(std::string_view name) {
  return name == "payload" || name == "password" || name == "token" || name == "secret" ||
         name == "body";
}

}  // namespace

std::string proxy_log_line(std::string_view event, const LogFields& fields) {
  Json record = Json::object();
  record["event"] = event;
  // A repeated field name overwrites the earlier value.
  for (const auto& [name, value] : fields) {
    if (!withheld(name)) record[name] = value;
  }
  std::string text;
  try {
    text = json::dump(record);
  } catch (const json::NotFiniteError&) {
    // A value without a JSON form is written as its text form.
    for (auto& [name, value] : record.items()) {
      if (value.is_number_float()) value = value::text_form(value);
    }
    text = json::dump(record);
  }
  return "[commercial-proxy] " + text;
}

void ProxyLog::write(std::string_view event, const LogFields& fields) {
  const std::string line = proxy_log_line(event, fields);
  // A throwing console must not cost the file its line.
  try {
    if (console_) console_(line);
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return;
  capped_.append(file_, line + "\n");
}

}  // namespace morvat::cloud
