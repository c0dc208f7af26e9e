#pragma once
// Makes the App's outgoing HTTP client without including the client's header here: that header
// and the server's reply type cannot share a translation unit.
#include <memory>

namespace morvat::http {
class Client;  // http/client.hpp
}  // namespace morvat::http

namespace morvat::app {

std::shared_ptr<http::Client> make_http_client();

}  // namespace morvat::app
