/*
 * Runs an in-process HTTP server that starts in TestServer's constructor and stops in its
 * destructor.
 */
#include "test_server.hpp"

namespace morvat::test {

http::ServerConfig test_server_config() {
  http::ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  return config;
}

TestServer::TestServer(http::Router router, http::ServerConfig config,
                       const std::function<void(http::Server&)>& configure)
    : server_(std::make_unique<http::Server>(std::move(router), std::move(config))) {
  // An empty function tests false; calling it would throw std::bad_function_call.
  if (configure) configure(*server_);
  server_->start();
}

TestServer::~TestServer() { server_->stop(); }

}  // namespace morvat::test
