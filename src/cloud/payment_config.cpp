/*
 * Builds the payment settings for the front end from an untrusted cloud answer. Each of three
 * known channels is looked up first as a direct member, then by alias in a channel list, and
 * rebuilt member by member through the text and link cleaners. Input is never copied over whole,
 * so an unknown member cannot pass, and a channel that is not found still gets the full shape.
 */
#include "cloud/payment_config.hpp"

#include <array>
#include <vector>
#include <string_view>

#include "core/text.hpp"
#include "core/value.hpp"
#include "http/url.hpp"

namespace morvat::cloud {

namespace {

// A value as trimmed text; unset values give "".
std::string trimmed_text(const Json* value) {
  if (value == nullptr || value::is_empty(*value)) return "";
  // trim gives a view that may point into a temporary string, so the copy is made before the
  // expression ends.
  return std::string(
      text::trim(value->is_string() ? value->get_ref<const std::string&>() : value::text_form(*value)));
}

// The first present, non-empty member of `names`; the last name is taken whatever it holds.
const Json* first_of(const Json& object, std::initializer_list<const char*> names) {
  const Json* found = nullptr;
  for (const char* name : names) {
    found = value::get(object, name);
    if (found && value::truthy(*found)) return found;
  }
  return found;
}

// One output channel: its canonical name is both the direct member looked up and the output key.
// Aliases must be lower case, because they are compared with lowered text.
struct Channel {
  const char* canonical;
  std::vector<std::string_view> aliases;
};

Json build_channel(const Json& candidate) {
  Json out = Json::object();
  // A non-null enabled member outranks status: false with status "enabled" stays false. Without
  // it, only the status "enabled", in any case, switches the channel on.
  const Json* enabled = value::get(candidate, "enabled");
  if (enabled && !enabled->is_null()) {
    out["enabled"] = value::truthy(*enabled);
  } else {
    out["enabled"] = text::lower(trimmed_text(value::get(candidate, "status"))) == "enabled";
  }
  const Json* qr = first_of(candidate, {"qr_url", "qr_code_url", "qr_asset_url", "qr_asset"});
  // The code may be an object holding the link; if that has none of the three names, qr is null
  // and the link becomes "".
  if (qr && qr->is_object()) qr = first_of(*qr, {"url", "asset_url", "src"});
  out["qr_url"] = client_safe_payment_qr_url(qr);
  out["payee_display_name"] =
      client_safe_payment_text(first_of(candidate, {"payee_display_name", "payee_name"}), 160);
  out["channel_mode"] = client_safe_payment_text(first_of(candidate, {"channel_mode"}), 64);
  out["bank_name"] = client_safe_payment_text(first_of(candidate, {"bank_name", "bank"}), 120);
  out["account_number"] =
      client_safe_payment_text(first_of(candidate, {"account_number", "account"}), 80);
  out["transfer_hint"] =
      client_safe_payment_text(first_of(candidate, {"transfer_hint", "reference_hint"}), 240);
  return out;
}

Json find_channel(const Json& source, const Json& list, const Channel& channel) {
  if (const Json* direct = value::get(source, channel.canonical); direct && direct->is_object())
    return build_channel(*direct);
  for (const Json& element : list) {
    if (!element.is_object()) continue;
    const Json* id = nullptr;
    // Only the first set name identifies an element: {"channel": "card", "id": "wx"} is not taken
    // for wechat.
    for (const char* name : {"channel", "code", "id"}) {
      id = value::get(element, name);
      if (id && value::truthy(*id)) break;
      id = nullptr;
    }
    const std::string name = text::lower(trimmed_text(id));
    for (std::string_view alias : channel.aliases) {
      if (!name.empty() && name == alias) return build_channel(element);
    }
  }
  return build_channel(Json::object());
}

}  // namespace

std::string client_safe_payment_text(const Json* value, std::size_t limit) {
  const std::string s = trimmed_text(value);
  // An over-long text is dropped, not cut, since a shortened account number would mislead. Length
  // counts code points, so a Chinese character is one.
  if (text::cp_length(s) > limit) return "";
  // Read as unsigned, the bytes of multi-byte UTF-8 characters are 0x80 or more and do not look
  // like control characters.
  for (unsigned char c : s) {
    if (c < 0x20) return "";
  }
  return s;
}

std::string client_safe_payment_qr_url(const Json* value) {
  const std::string s = trimmed_text(value);
  if (s.empty() || text::cp_length(s) > 2048) return "";
  if (s.front() == '/') {
    // Browsers read a backslash as a slash, so "/a\..\b" would climb although the split below
    // finds no ".." piece.
    if (s.find('\\') != std::string::npos) return "";
    std::string_view path = s;
    // Dots in the query or fragment do not climb, so "/qr?next=../x" passes while "/a/../b" does
    // not.
    path = path.substr(0, path.find('?'));
    path = path.substr(0, path.find('#'));
    for (const std::string& piece : text::split(path, "/")) {
      if (piece == "..") return "";
    }
    return s;
  }
  const auto url = http::parse_url(s);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return "";
  return s;
}

Json client_safe_payment_config(const Json* payload) {
  static const Json kEmptyObject = Json::object();
  const Json& source = payload && payload->is_object() ? *payload : kEmptyObject;
  const Json* list = value::get(source, "channels");
  // The second name is read only when the first is missing or empty; a non-empty value that is no
  // array counts as an empty list.
  if (!list || value::is_empty(*list)) list = value::get(source, "payment_channels");
  static const Json kEmptyList = Json::array();
  const Json& channels = list && list->is_array() ? *list : kEmptyList;

  static const std::array<Channel, 3> kChannels = {{
      {"wechat", {"wechat", "weixin", "wechat_pay", "wx", "wechatpay"}},
      {"alipay", {"alipay", "alipay_pay", "ali_pay"}},
      {"bank_transfer",
       {"bank_transfer", "bank", "offline_transfer", "corporate_transfer", "business_transfer"}},
  }};
  Json out = Json::object();
  for (const Channel& channel : kChannels) out[channel.canonical] = find_channel(source, channels, channel);
  return out;
}

}  // namespace morvat::cloud
