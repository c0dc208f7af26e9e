// The one explicit instantiation of the document type that core/json.hpp declares extern.
#include "core/json.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
