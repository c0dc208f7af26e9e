/*
 * Builds replies as plain values for the server to send later. Each factory starts from a default
 * Response, whose kind is Bytes, and fills only the fields its kind uses. Text and page go through
 * bytes, and event streams go through stream, so the media type rule is applied in those two
 * places.
 */
#include "http/response.hpp"

#include "http/mime.hpp"

namespace morvat::http {

// Anything below 200 counts as bodiless, which covers the 1xx range.
bool status_has_no_body(int status) noexcept {
  return status < 200 || status == 204 || status == 205 || status == 304;
}

Response Response::json(const Json& value, int status) {
  return bytes(json::dump_compact(value), "application/json", status);
}

Response Response::bytes(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  // An empty media type leaves the header out altogether instead of sending a blank one.
  if (!content_type.empty()) r.headers.set("content-type", with_text_charset(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain", status);
}

Response Response::page(std::string html, int status) {
  return bytes(std::move(html), "text/html", status);
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.set("location", std::move(location));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Nothing is opened or checked here, and the status keeps its default of 200.
Response Response::file(FileSpec wanted) {
  Response r;
  r.kind = Kind::File;
  r.file_spec = std::move(wanted);
  return r;
}

Response Response::file(std::filesystem::path path, std::string content_type,
                        std::string download_name, std::string disposition) {
  return file(FileSpec{std::move(path), std::move(content_type), std::move(download_name),
                       std::move(disposition)});
}

Response Response::stream(std::string content_type, StreamProducer producer, int status) {
  Response r;
  r.status = status;
  r.kind = Kind::Stream;
  if (!content_type.empty()) r.headers.set("content-type", with_text_charset(content_type));
  r.producer = std::move(producer);
  return r;
}

Response Response::event_stream(StreamProducer producer) {
  Response r = stream("text/event-stream", std::move(producer));
  r.headers.set("cache-control", "no-cache");
  return r;
}

}  // namespace morvat::http
