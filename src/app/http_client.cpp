/*
 * Creates the client where its full type is visible, with shared ownership.
 */
#include "app/http_client.hpp"

#include "http/client.hpp"

namespace morvat::app {

std::shared_ptr<http::Client> make_http_client() { return std::make_shared<http::Client>(); }

}  // namespace morvat::app
