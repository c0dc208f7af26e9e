#pragma once
// A multipart/form-data request body built in a test.
//
//   test::FormBody form;
//   form.file("files", "a.png", png, "image/png").field("roles", R"(["mask"])");
//   f.request("POST", "/api/ai/upload", {{"Content-Type", form.content_type()}}, form.body());
#include <string>
#include <string_view>

namespace morvat::test {

class FormBody {
 public:
  // A file part; an empty `filename` still sends the filename parameter (a nameless file), an
  // empty `content_type` sends no Content-Type line.
  FormBody& file(std::string_view name, std::string_view filename, std::string_view content,
                 std::string_view content_type = {});
  FormBody& field(std::string_view name, std::string_view value);

  std::string body() const { return body_ + "--" + boundary_ + "--\r\n"; }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_ = "FormBoundary7MA4YWxkTrZu0gW";
  std::string body_;
};

}  // namespace morvat::test
