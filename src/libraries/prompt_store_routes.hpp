#pragma once
// The /api/prompt-libraries routes: read the prompt libraries, and create, rename and delete
// libraries, templates and categories. Each change runs as one PromptLibraryStore::update and
// answers the whole public document under "library", beside at most one route-specific key.
// Checks that need no store come first; every refusal writes nothing.
#include "http/request.hpp"
#include "http/response.hpp"
#include "libraries/prompt_store.hpp"

namespace morvat::libraries {

http::Response get_prompt_libraries(PromptLibraryStore& store);
http::Response create_prompt_library(http::Request& request, PromptLibraryStore& store);
http::Response rename_prompt_library(http::Request& request, PromptLibraryStore& store);
http::Response delete_prompt_library(http::Request& request, PromptLibraryStore& store);
http::Response add_prompt_library_item(http::Request& request, PromptLibraryStore& store);
http::Response update_prompt_library_item(http::Request& request, PromptLibraryStore& store);
http::Response delete_prompt_library_item(http::Request& request, PromptLibraryStore& store);
http::Response batch_delete_prompt_library_items(http::Request& request, PromptLibraryStore& store);
http::Response add_prompt_library_category(http::Request& request, PromptLibraryStore& store);
http::Response rename_prompt_library_category(http::Request& request, PromptLibraryStore& store);
http::Response delete_prompt_library_category(http::Request& request, PromptLibraryStore& store);

}  // namespace morvat::libraries
