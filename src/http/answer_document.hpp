#pragma once
// An outside service's answer read whole as a JSON document: counted before it is parsed, so a
// text of millions of tiny values within its byte bound costs no more than a small multiple of
// that bound. Every reader of an outside answer's document goes through here, naming the value
// bound of what the answer is (http/answer_bounds.hpp):
//
//   const Json doc = http::parse_answer(r, http::kResultDocumentValues);
//
// Past the bound, TooManyValues (a ClientError of kind TooLarge, as an answer past its bytes) and
// nothing is built; the route answers its own "过大" text, naming the bound with passed_bound().
// A text that is no JSON throws json::ParseError as json::parse does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/answer_bounds.hpp"
#include "http/client.hpp"

namespace morvat::http {

// An answer of more values than its kind may hold.
class TooManyValues : public ClientError {
 public:
  TooManyValues(std::string_view url, std::size_t bound);
  std::size_t bound() const noexcept { return bound_; }

 private:
  std::size_t bound_;
};

// Throws TooManyValues when `text`, the answer of `url`, holds more than `max_values` values.
void count_answer(std::string_view text, std::string_view url, std::size_t max_values);

// The document of an answer's text, counted first.
Json parse_answer(std::string_view text, std::string_view url, std::size_t max_values,
                  const json::ParseOptions& options = {});
Json parse_answer(const ClientResponse& answer, std::size_t max_values, const json::ParseOptions& options = {});
// The same with the body handed over (json::parse_owned: a picture that makes up most of the
// answer becomes its string without a copy).
Json take_answer(ClientResponse&& answer, std::size_t max_values, const json::ParseOptions& options = {});
// A look at a few values of the answer without building it (json::read_view), counted first.
void view_answer(const ClientResponse& answer, std::size_t max_values,
                 const std::function<void(const json::View&)>& read, const json::ParseOptions& options = {});

// The bound a TooLarge failure passed, as a refusal names it after "过大：超过 ": "1000000 个值"
// for a document's values, else the call's byte bound `max_bytes` ("64 MiB", "4 KiB").
std::string passed_bound(const ClientError& error, std::uint64_t max_bytes);
// A byte bound as refusals name it: "64 MiB", "4 KiB", "100 字节".
std::string bytes_bound(std::uint64_t max_bytes);

// What a reply echoes of an outside document (a task's answer shown as `raw`): the document when
// its text is at most `max_bytes`, else those of its members that are neither list nor object (its
// code, its message) and fit that room together, so a relay never hands on tens of megabytes it
// was only meant to show.
inline constexpr std::size_t kEchoedAnswerBytes = std::size_t{1} << 20;
Json echoed_answer(Json document, std::size_t max_bytes = kEchoedAnswerBytes);

}  // namespace morvat::http
