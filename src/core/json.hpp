#pragma once
// JSON documents: the project's alias and the one serializer that reproduces the stored layouts.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Freeing a document: our own walk (src/core/json_instance.cpp) instead of the library's, which
// moves every member of every object and list onto a heap stack before freeing it and so spends
// an allocation per container; freeing a large canvas took twice as long that way. It must be
// declared before any use of the document type, hence here, beside the type itself. The walk
// replaces a private member and reads the library's internals, so it is kept to the release it
// was written and tested for; any other release frees documents its own way.
#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && NLOHMANN_JSON_VERSION_PATCH == 2
#define MORVAT_JSON_OWN_FREE 1
template <>
void nlohmann::basic_json<nlohmann::ordered_map>::json_value::destroy(nlohmann::detail::value_t t);
#else
#define MORVAT_JSON_OWN_FREE 0
#endif

// One shared instantiation of the document type (src/core/json_instance.cpp): every other file
// links to it instead of compiling the JSON library's members again.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace morvat {

// Key order is part of every format we read and write, so documents are always ordered.
using Json = nlohmann::ordered_json;

namespace json {

enum class Separators {
  Spaced,   // ", " and ": " (the reference default when no indent is given)
  Compact,  // "," and ":"
};

struct DumpOptions {
  int indent = -1;                          // < 0: one line; >= 0: newline + N spaces per level
  Separators separators = Separators::Spaced;
  bool ensure_ascii = false;                // escape non-ASCII as lower-case \uXXXX (surrogate pairs)
};

// Thrown for NaN or infinity: such a document cannot be written (routes map it to 500).
struct NotFiniteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Serializes with the given layout. With an indent, items end with "," + newline (no trailing
// blank) and keys take the key separator of `separators` (": " or ":"), as the reference does.
// Integers stay integers (big ones too) and floats stay floats (1.0 prints "1.0"); floats use the shortest
// round-trip digits, exponent form below 1e-4 and from 1e16 up ("1e-05", "1e+16").
// Invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string dump(const Json& value, const DumpOptions& options = {});

// Appends the text of `value` to `out` as written at nesting `level` of a larger document (its
// inner lines indented for that level), in the room `out` already has: for a writer that puts a
// large value into a text of its own making without a copy of it.
void dump_into(std::string& out, const Json& value, const DumpOptions& options, int level = 0);

// Shorthands for the layouts the stores and replies use.
std::string dump_compact(const Json& value);              // ",", ":", UTF-8 kept (HTTP replies)
std::string dump_pretty(const Json& value, int indent);   // indent N, UTF-8 kept (stores)

struct ParseOptions {
  bool reject_bom = false;     // a leading U+FEFF is an error instead of being skipped
  std::size_t max_depth = 512; // deeper nesting is refused (stack safety)
  // Accept the literals NaN, Infinity and -Infinity as numbers (as the reference decoder does
  // by default). Off for stores and requests: such a document could not be written back.
  bool allow_non_finite = false;
  // Members of a top-level object whose values are not read: each keeps its place and holds
  // null. For a caller that replaces them whatever they hold, so a large stored part costs
  // nothing to read.
  std::span<const std::string_view> unread_members = {};
};

// The message and position are those the reference decoder reports ("Expecting value",
// "Expecting ',' delimiter", "Extra data", ...) where it reports the same error; otherwise the
// underlying parser's own text.
struct ParseError : std::runtime_error {
  ParseError(std::size_t position, const std::string& message)
      : std::runtime_error(message), position(position) {}
  std::size_t position;  // character (code point) offset of the error in the text
};

// Parses one JSON document (surrounding white space allowed). Throws ParseError.
// Without reject_bom a leading BOM is skipped.
Json parse(std::string_view text, const ParseOptions& options = {});

// The number of values a JSON text holds (every scalar, list and object, members' names not
// counted), counted up to `stop_after` (then `stop_after`), without building anything: a bound on
// what a document would cost before it is parsed. A text that is no valid JSON still gets a
// count (the parse that follows reports its error).
std::size_t count_values(std::string_view text, std::size_t stop_after);

// A look at a document's values without building them, for a reader of a few values of a large
// text. read_view checks `text` as parse does (the same errors, the depth cap and the byte order
// mark as `options` say; unread_members does not apply) and calls `read` with a view of its top.
// A view is valid only during that call.
class View {
 public:
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;
  // The value of `key` (of a key given twice, the later one, as parse keeps it); nullopt when there
  // is none or this is no object.
  std::optional<View> member(std::string_view key) const;
  // A string's text; "" for any other value.
  std::string_view text() const;
  // Calls `each` with the elements of a list, in order (never for any other value).
  void each_element(const std::function<void(const View&)>& each) const;
  // The value as parse builds it.
  Json build() const;

 private:
  friend struct ViewParts;
  const Json* doc_ = nullptr;           // the exact parser's document, where the fast path left the text to it
  alignas(8) unsigned char element_[16] = {};  // else the fast parser's element
  std::size_t max_depth_ = 0;
};
void read_view(std::string_view text, const ParseOptions& options, const std::function<void(const View&)>& read);

// Integers beyond 64 bits. Values that are stored or answered as received must keep every digit
// (the formats' reference runtime has unbounded integers), and nlohmann's integers stop at 64 bits.
// Such an integer is held as its decimal text in a binary value of its own subtype (nothing else
// makes binary values): `parse` makes them, `dump` writes the digits back, `same_value` compares
// them, `value::text_form` prints them. Code that needs a machine number does not see a number in
// it (`is_number()` is false) and refuses it or treats it as out of range.
//
// `integer_from_text` reads "-?digits" (no sign "+", no blanks): a plain integer when it fits 64
// bits, else a big integer; nullopt for any other text.
std::optional<Json> integer_from_text(std::string_view digits);
// The digits of a big integer ("-123..."), or nullopt for every other value.
std::optional<std::string_view> big_integer_text(const Json& v);

// Equality of two documents as values: objects member by member whatever their key order, lists
// element by element in order, numbers by value whatever their kind (1, 1u and 1.0 are equal;
// compared exactly, never through a rounded double), everything else by kind and value (true is
// not 1). nlohmann's own == depends on key order for ordered documents.
bool same_value(const Json& a, const Json& b);

// Room in an object for `more` members without a copy of what it holds. An ordered object keeps
// its members in a vector of (const key, value) pairs, which cannot move: growing it copies every
// value, a picture's text of hundreds of megabytes included. Here the values step aside (moved
// out) while it grows. Call it before adding members to an object that may hold a large value;
// nothing happens for a value that is no object or already has the room.
void reserve_members(Json& object, std::size_t more);

}  // namespace json
}  // namespace morvat
