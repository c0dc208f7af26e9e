#pragma once
// An ordered list of HTTP header fields whose names compare without regard to case.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/error.hpp"

namespace morvat::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit Headers(HeaderList fields) : fields_(std::move(fields)) {}

  // Appends a field (repeatable names keep every occurrence, in order).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended when absent).
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  // First field of that name, or nullptr.
  const std::string* find(std::string_view name) const;
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> all(std::string_view name) const;

  const HeaderList& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

 private:
  HeaderList fields_;
};

}  // namespace morvat::http
