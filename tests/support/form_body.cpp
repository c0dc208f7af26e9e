/*
 * Each call appends one part to the body, as boundary line, part headers, blank line and bytes, so
 * parts are sent in call order; body() adds the closing boundary.
 */
#include "support/form_body.hpp"

namespace morvat::test {

FormBody& FormBody::file(std::string_view name, std::string_view filename, std::string_view content,
                         std::string_view content_type) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
           std::string(filename) + "\"\r\n";
  if (!content_type.empty()) body_ += "Content-Type: " + std::string(content_type) + "\r\n";
  body_ += "\r\n";
  // Appended by length, so binary content with NUL bytes stays whole.
  body_.append(content);
  body_ += "\r\n";
  return *this;
}

FormBody& FormBody::field(std::string_view name, std::string_view value) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
  body_.append(value);
  body_ += "\r\n";
  return *this;
}

}  // namespace morvat::test
