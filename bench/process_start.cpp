// The benchmark process starts as the program does: the allocator settings of app::tune_allocator
// are in force before any benchmark runs (several run the whole application in this process).
#include "app/startup.hpp"

namespace {

[[maybe_unused]] const bool allocator_tuned = [] {
  morvat::app::tune_allocator();
  return true;
}();

}  // namespace
