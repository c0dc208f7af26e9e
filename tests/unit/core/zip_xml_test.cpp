// The ZIP and XML facades.
#include <gtest/gtest.h>
#include <zip.h>

#include <vector>

#include "core/xml.hpp"
#include "core/zip.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

// Writes an archive of (name, content) members, deflated.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : members) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST(Zip, ReadsMembersUnderTheCap) {
  test::TempDir dir;
  const std::string big(100000, 'a');
  write_zip(dir / "a.zip", {{"word/document.xml", "<w/>"}, {"big.txt", big}});
  auto archive = zip::Archive::open(dir / "a.zip");
  EXPECT_EQ(archive.read("word/document.xml", 4), "<w/>");
  EXPECT_EQ(archive.read("missing", 100), std::nullopt);
  EXPECT_EQ(archive.read("big.txt", big.size()), big);
  EXPECT_THROW(archive.read("big.txt", big.size() - 1), zip::ZipError);

  dir.write("not.zip", "plain text");
  EXPECT_THROW(zip::Archive::open(dir / "not.zip"), zip::ZipError);
  EXPECT_THROW(zip::Archive::open(dir / "missing.zip"), zip::ZipError);
}

std::vector<std::pair<std::string, std::string>> elements(std::string_view doc) {
  std::vector<std::pair<std::string, std::string>> out;
  xml::walk(doc, [&](const xml::Element& e) { out.emplace_back(e.tag, e.text); });
  return out;
}

TEST(Xml, NamespaceQualifiedTagsInDocumentOrder) {
  const auto got = elements(
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x \"boom\">]>"
      "<a:doc xmlns:a=\"urn:a\" xmlns=\"urn:d\"><p>one<a:t> &lt;two&gt; </a:t><!--c-->tail</p>"
      "<b:p xmlns:b=\"urn:a\"><plain xmlns=\"\">x<![CDATA[<y>]]></plain></b:p><q/></a:doc>");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"{urn:a}doc", ""}, {"{urn:d}p", "one"}, {"{urn:a}t", " <two> "},
      {"{urn:a}p", ""},   {"plain", "x<y>"},   {"{urn:d}q", ""},
  };
  EXPECT_EQ(got, want);
  EXPECT_THROW(elements("<a><b></a>"), xml::XmlError);
  EXPECT_THROW(elements("<u:a/>"), xml::XmlError);
  EXPECT_THROW(elements(""), xml::XmlError);
  // Deep nesting is walked without recursion.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<e>";
  for (int i = 0; i < 200000; ++i) deep += "</e>";
  std::size_t count = 0;
  xml::walk(deep, [&](const xml::Element&) { ++count; });
  EXPECT_EQ(count, 200000u);
}

}  // namespace
}  // namespace morvat
