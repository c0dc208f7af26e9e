/*
 * Checks the small converters that turn loose canvas input into values fit for storing: user ids,
 * canvas kinds, asset addresses, titles and file names. Most cases are tables of an input and its
 * expected text, covering empty, null and overlong values. The last test covers replacing texts
 * throughout a workflow document, which yields a new document and leaves its input as it was.
 */
#include "helpers/canvas_values.hpp"

#include <gtest/gtest.h>

namespace morvat::helpers {
namespace {

Json J(const char* text) { return json::parse(text); }

TEST(SafeUserId, CleansIdsAndAddresses) {
  struct Case {
    std::optional<std::string_view> user;
    std::optional<std::string_view> host;
    std::string want;
  };
  std::string hundred(100, 'a');
  // 81 characters. The cut at 80 leaves a hyphen at the end, which is then removed as well, so 79
  // remain; trimming before the cut would miss it. Both long strings are named because the table
  // only holds views of them.
  std::string cut_on_hyphen = std::string(78, 'a') + "b-c";
  // Characters that are not allowed turn into hyphens, and hyphens and dots are stripped from the
  // ends; an id with nothing left becomes "anonymous". The host is used when the user is absent or
  // empty, so "::1" gives "ip-" followed by "--1".
  const Case cases[] = {
      {"  alice smith ", std::nullopt, "alice-smith"},
      {"../x", std::nullopt, "x"},
      {"张三", std::nullopt, "anonymous"},
      {std::nullopt, "::1", "ip---1"},
      {"", "192.168.1.20", "ip-192.168.1.20"},
      {std::nullopt, std::nullopt, "anonymous"},
      {"  ", std::nullopt, "anonymous"},
      {hundred, std::nullopt, std::string(80, 'a')},
      {cut_on_hyphen, std::nullopt, std::string(78, 'a') + "b"},
      {"a\tb", std::nullopt, "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_user_id(c.user, c.host), c.want) << (c.user ? *c.user : "(none)");
}

// The whole word has to match once trimmed and lowered; "Smart-canvas" is therefore classic.
TEST(CanvasKind, SmartOrClassic) {
  EXPECT_EQ(normalize_canvas_kind(Json(" SMART ")), "smart");
  EXPECT_EQ(normalize_canvas_kind(Json("Smart-canvas")), "classic");
  EXPECT_EQ(normalize_canvas_kind(Json(nullptr)), "classic");
  EXPECT_EQ(normalize_canvas_kind(), "classic");
}

// Keys holding an empty text, a blank one or 0 are skipped in favour of the next. "image" is not
// among the keys read, and a number such as 12 is returned as text.
TEST(CanvasAssetUrl, ValueAndDownloadable) {
  EXPECT_EQ(canvas_asset_url_value(J(R"({"path": "", "src": " /assets/a.png "})")), "/assets/a.png");
  EXPECT_EQ(canvas_asset_url_value(J(R"({"url": 0, "video": "v.mp4"})")), "v.mp4");
  EXPECT_EQ(canvas_asset_url_value(J(R"({"url": "  ", "uri": "u"})")), "u");
  EXPECT_EQ(canvas_asset_url_value(J(R"({"image": "/a.png"})")), "");
  EXPECT_EQ(canvas_asset_url_value(J(R"(["/a.png"])")), "");
  EXPECT_EQ(canvas_asset_url_value(Json(" /output/x.png ")), "/output/x.png");
  EXPECT_EQ(canvas_asset_url_value(J(R"({"output": 12})")), "12");

  // Accepts a path from the root or an http(s) address whose scheme is in lower case. A data URL
  // or a relative path gives an empty text.
  EXPECT_EQ(canvas_asset_downloadable_url(Json(" /output/a.png ")), "/output/a.png");
  EXPECT_EQ(canvas_asset_downloadable_url(Json("https://h/a.png")), "https://h/a.png");
  EXPECT_EQ(canvas_asset_downloadable_url(Json("HTTP://host/a.png")), "");
  EXPECT_EQ(canvas_asset_downloadable_url(Json("data:image/png;base64,AA")), "");
  EXPECT_EQ(canvas_asset_downloadable_url(Json("output/a.png")), "");
  EXPECT_EQ(canvas_asset_downloadable_url(Json(nullptr)), "");
}

// Empty and null values are skipped, but blanks count as set and are kept, unlike in the address
// lookup above. An object without a title gets the default word, a value that is no object gets
// nothing, and long titles end at 120 characters.
TEST(CanvasNodeTitle, FirstSetKey) {
  EXPECT_EQ(canvas_node_title(J(R"({"title": "", "name": null, "label": "Sofa"})")), "Sofa");
  EXPECT_EQ(canvas_node_title(J(R"({})")), "节点");
  EXPECT_EQ(canvas_node_title(Json("text")), "");
  EXPECT_EQ(canvas_node_title(J(R"({"title": "   "})")), "   ");
  EXPECT_EQ(canvas_node_title(J(R"({"type": 7})")), "7");
  EXPECT_EQ(canvas_node_title(Json{{"title", std::string(300, 'x')}}), std::string(120, 'x'));
}

TEST(SafeNames, ExportAndAssetNames) {
  struct Case {
    Json name;
    const char* fallback;
    const char* want;
  };
  // Export names keep only the last path component, and "x:" at the start is dropped like a drive
  // letter. After that a run of forbidden characters becomes one underscore, and an empty rest
  // takes the fallback.
  const Case exports[] = {
      {Json("C:\\work\\a:b?.png"), "f", "a_b_.png"},
      {Json("dir/"), "canvas", "canvas"},
      {Json("<<>>"), "f", "_"},
      {Json("x:y.png"), "f", "y.png"},
      {Json(nullptr), "canvas", "canvas"},
      {Json(" 画布 1 "), "f", "画布 1"},
      {Json(""), "", ""},
  };
  for (const auto& c : exports) EXPECT_EQ(sanitize_export_filename(c.name, c.fallback), c.want) << c.name.dump();

  // Asset names are not split at slashes; "a//b" stays one name with an underscore. The cut at 120
  // comes after trimming, so the last case keeps its final blank.
  EXPECT_EQ(sanitize_asset_name(Json("  ")), "asset");
  EXPECT_EQ(sanitize_asset_name(Json(nullptr), "item"), "item");
  EXPECT_EQ(sanitize_asset_name(Json("a//b")), "a_b");
  EXPECT_EQ(sanitize_asset_name(Json(" <椅子> ")), "_椅子_");
  EXPECT_EQ(sanitize_asset_name(Json(std::string(119, 'x') + " yz")), std::string(119, 'x') + " ");
}

// A text is replaced only if it equals a mapping key as a whole, and object keys are left alone
// even when they match. The replacement may be any JSON value and is not searched again: the
// address inside the object put in for "k" stays as it is.
TEST(WorkflowReplaceStrings, WholeTextsOnlyAndKeysKept) {
  Json mapping = J(R"({"/assets/a.png": "/assets/library/b.png", "k": {"nested": "/assets/a.png"}})");
  Json doc = J(R"({"/assets/a.png": "/assets/a.png", "n": ["/assets/a.png", 3, "see /assets/a.png"],
                   "m": "k", "b": true, "z": null})");
  Json original = doc;
  Json out = canvas_workflow_replace_strings(doc, mapping);
  EXPECT_EQ(out, J(R"({"/assets/a.png": "/assets/library/b.png",
                       "n": ["/assets/library/b.png", 3, "see /assets/a.png"],
                       "m": {"nested": "/assets/a.png"}, "b": true, "z": null})"));
  EXPECT_EQ(doc, original);
}

}  // namespace
}  // namespace morvat::helpers
