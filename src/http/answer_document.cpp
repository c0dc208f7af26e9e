/*
 * Holds outside answers to a bound on their number of JSON values and cuts down what a reply shows
 * of them. Parsing, parsing with the body handed over and viewing each run count_answer() first,
 * so an answer past its bound throws before the parser is called. The exception carries that
 * bound, and passed_bound() words the refusal from it.
 */
#include "http/answer_document.hpp"

#include <utility>

#include "core/json_paths.hpp"

namespace morvat::http {

namespace {

// Whether the document's text takes at most `room` bytes, walking it until the room is spent:
// strings and names by their length (escapes aside), every other value by a number's longest text.
bool fits(const Json& value, std::size_t& room) {
  // A refused cost leaves `room` as it was, so a smaller value can still be taken after it;
  // echoed_answer() relies on this.
  auto spend = [&](std::size_t n) {
    if (n > room) return false;
    room -= n;
    return true;
  };
  if (value.is_string()) return spend(value.get_ref<const std::string&>().size() + 2);
  if (value.is_array()) {
    if (!spend(2)) return false;
    for (const Json& item : value) {
      if (!spend(1) || !fits(item, room)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    if (!spend(2)) return false;
    for (const auto& [key, member] : value.items()) {
      if (!spend(key.size() + 4) || !fits(member, room)) return false;
    }
    return true;
  }
  // Numbers, true, false and null all cost 24, which errs on the high side: {"a":1} counts 2 + 5 +
  // 24 = 31 bytes for 7 characters of text.
  return spend(24);
}

}  // namespace

TooManyValues::TooManyValues(std::string_view url, std::size_t bound)
    : ClientError(Kind::TooLarge, url, "reply holds more than " + std::to_string(bound) + " JSON values"),
      bound_(bound) {}

void count_answer(std::string_view text, std::string_view url, std::size_t max_values) {
  // Counting to one past the bound tells a full answer from one over it: at 250000, 250000 values
  // pass and 250001 throw.
  if (json::count_values(text, max_values + 1) > max_values) throw TooManyValues(redact_url(url), max_values);
}

Json parse_answer(std::string_view text, std::string_view url, std::size_t max_values,
                  const json::ParseOptions& options) {
  count_answer(text, url, max_values);
  return json::parse(text, options);
}

Json parse_answer(const ClientResponse& answer, std::size_t max_values, const json::ParseOptions& options) {
  return parse_answer(answer.body, answer.url, max_values, options);
}

Json take_answer(ClientResponse&& answer, std::size_t max_values, const json::ParseOptions& options) {
  // Counted while the body is still in place: if this throws, the caller's answer keeps its text.
  count_answer(answer.body, answer.url, max_values);
  return json::parse_owned(std::move(answer.body), options);
}

void view_answer(const ClientResponse& answer, std::size_t max_values,
                 const std::function<void(const json::View&)>& read, const json::ParseOptions& options) {
  count_answer(answer.body, answer.url, max_values);
  json::read_view(answer.body, options, read);
}

std::string passed_bound(const ClientError& error, std::uint64_t max_bytes) {
  if (const auto* values = dynamic_cast<const TooManyValues*>(&error)) return std::to_string(values->bound()) + " 个值";
  return bytes_bound(max_bytes);
}

std::string bytes_bound(std::uint64_t max_bytes) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB;
  // Only whole multiples take the larger unit, so nothing is rounded: 4194304 gives "4 MiB", 1536
  // gives "1536 字节".
  if (max_bytes >= MiB && max_bytes % MiB == 0) return std::to_string(max_bytes / MiB) + " MiB";
  if (max_bytes >= KiB && max_bytes % KiB == 0) return std::to_string(max_bytes / KiB) + " KiB";
  return std::to_string(max_bytes) + " 字节";
}

Json echoed_answer(Json document, std::size_t max_bytes) {
  std::size_t room = max_bytes;
  if (fits(document, room)) return document;
  if (!document.is_object()) return nullptr;
  Json kept = Json::object();
  // The first walk has spent `room`, so it starts over. Names are not charged here, and a member
  // too long is skipped while later, shorter ones may still be kept.
  room = max_bytes;
  for (auto& [key, member] : document.items()) {
    if (!member.is_structured() && fits(member, room)) kept[key] = std::move(member);
  }
  return kept;
}

}  // namespace morvat::http
