// The one explicit instantiation of the document type that core/json.hpp declares extern, and the
// way its values are freed (with the library release core/json.hpp names).
#include "core/json.hpp"

#include <memory>
#include <vector>

#if MORVAT_JSON_OWN_FREE
namespace {

// Frees what the library made with its allocator, the same way it does.
template <class T>
void free_value(T* p) {
  std::allocator<T> alloc;
  std::allocator_traits<std::allocator<T>>::destroy(alloc, p);
  std::allocator_traits<std::allocator<T>>::deallocate(alloc, p, 1);
}

// Containers nested deeper than this are flattened first, as the library does, so a deep
// document built in code cannot exhaust the stack; parsed documents stop at 512 levels, and the
// usual ones at a handful.
constexpr unsigned kRecursiveFreeDepth = 128;
thread_local unsigned free_depth = 0;

}  // namespace

// A container is freed by freeing its members first, recursively: no allocation on the way.
// Deeper than the cap, its members are moved onto a heap stack and emptied one by one (the
// library's own way), so what remains below is flat.
template <>
void nlohmann::basic_json<nlohmann::ordered_map>::json_value::destroy(nlohmann::detail::value_t t) {
  switch (t) {
    case value_t::object:
    case value_t::array: {
      if (free_depth >= kRecursiveFreeDepth) {
        std::vector<basic_json> stack;
        const auto take = [&stack](array_t* items, object_t* members) {
          if (items != nullptr) {
            for (auto& item : *items) stack.push_back(std::move(item));
            items->clear();
          }
          if (members != nullptr) {
            for (auto& member : *members) stack.push_back(std::move(member.second));
            members->clear();
          }
        };
        take(t == value_t::array ? array : nullptr, t == value_t::object ? object : nullptr);
        while (!stack.empty()) {
          basic_json current(std::move(stack.back()));
          stack.pop_back();
          take(current.is_array() ? current.m_value.array : nullptr,
               current.is_object() ? current.m_value.object : nullptr);
        }
      }
      ++free_depth;
      if (t == value_t::array) {
        free_value(array);
      } else {
        free_value(object);
      }
      --free_depth;
      break;
    }
    case value_t::string:
      free_value(string);
      break;
    case value_t::binary:
      free_value(binary);
      break;
    default:
      break;
  }
}

#endif  // MORVAT_JSON_OWN_FREE

template class nlohmann::basic_json<nlohmann::ordered_map>;
