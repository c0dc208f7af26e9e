#pragma once
// Reading form bodies: multipart/form-data and application/x-www-form-urlencoded.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::http {

struct FormLimits {
  std::size_t max_files = 1000;
  std::size_t max_fields = 1000;
  std::size_t max_part_size = 1024 * 1024;   // text parts only; file parts are unlimited
};

struct FormField {
  std::string name;
  std::string value;
};

struct UploadedFile {
  std::string field_name;
  std::string filename;       // as the client sent it; may be empty
  std::string content_type;   // as the client sent it; empty when absent
  // A view into the request body, so large uploads are never copied: the body passed to
  // parse_form must outlive the form.
  std::string_view content;
};

struct Form {
  std::vector<FormField> fields;     // text parts, in body order
  std::vector<UploadedFile> files;   // parts that carry a filename parameter, in body order
};

// Parses a request body by its content type: multipart/form-data gives files and text fields,
// application/x-www-form-urlencoded text fields only, any other type an empty form.
// Throws http::Error(400) when a limit is exceeded, a part has no name, or the body is malformed
// ("There was an error parsing the body"). Text that is not UTF-8 is read as Latin-1.
Form parse_form(std::string_view content_type, std::string_view body,
                const FormLimits& limits = {});

// The last text field of that name (the one a form parameter binds), or nullptr.
const FormField* find_field(const Form& form, std::string_view name);
// The file parts of that name, in body order.
std::vector<const UploadedFile*> files_named(const Form& form, std::string_view name);

}  // namespace morvat::http
