// The ZIP and XML facades.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/xml.hpp"
#include "core/zip.hpp"
#include "support/eventually.hpp"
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

// The zip library closes an archive by writing it under a name of its own beside it and renaming
// that over it, so a kill during the close leaves that file; the start's sweep must know its form.
// A member read from a pipe holds the close open while the folder is looked at.
TEST(Zip, TheFileOfAClosingArchiveIsOneTheStartsSweepKnows) {
  test::TempDir dir;
  const std::filesystem::path pipe = dir / "member";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* suffix : {".zip", ".part"}) {  // a download's archive, the library's
    const std::string archive = files::archive_temporary_name(suffix);
    ASSERT_TRUE(files::create_exclusive(dir / archive));  // as the archive's temporary file is claimed
    zip::Writer writer(dir / archive);
    writer.add_file("member.txt", pipe);
    std::string seen;
    std::thread feeder([&] {
      test::eventually([&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with(archive + ".")) seen = name;
        }
        return !seen.empty();
      });
      // Lets the close go on, seen or not (the close has the pipe open for reading by then).
      int fd = -1;
      test::eventually([&] { return (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "bytes", 5), 5);
        ::close(fd);
      }
    });
    EXPECT_NO_THROW(writer.close());
    feeder.join();
    EXPECT_TRUE(files::is_archive_temporary(seen)) << seen;
    EXPECT_FALSE(std::filesystem::exists(dir / seen));
    EXPECT_EQ(zip::Archive::open(dir / archive).read("member.txt", 5), "bytes");
  }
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
