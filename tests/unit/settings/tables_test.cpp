/*
 * Guards the fixed data and small helpers that other code relies on: patterns, status words, ratio
 * and size tables, prompt texts, default catalogues, upstream addresses and the state shared
 * during a run. Most tests feed a table of inputs to one helper, with near misses beside the
 * matches to mark the borders. Others check that entries of a table agree with each other, so that
 * an edit to one place does not leave another behind. The last test is about order: a loop handle
 * must be given its runner before it accepts work.
 */
#include "core/tables.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/catalogues.hpp"
#include "core/prompts.hpp"
#include "core/shared_state.hpp"
#include "core/text.hpp"
#include "core/upstreams.hpp"

namespace morvat {
namespace {

using namespace tables;

// The extension may have any case and may be followed by a query or a final line break, but not by
// another extension or a "#" part. The dot is required, so a bare "png" fails.
TEST(Patterns, MediaInputExtension) {
  const std::pair<const char*, bool> cases[] = {
      {"photo.PNG", true},   {"photo.png?x=1", true}, {"scan.tif", true},   {"a/b.JPEG", true},
      {"clip.mp4\n", true},  {"photo.png.txt", false}, {"clip.mov#t", false}, {"png", false},
  };
  for (const auto& [value, found] : cases) EXPECT_EQ(media_input_ext_re().contains(value), found) << value;
}

TEST(Patterns, DoubleExtension) {
  struct Case {
    const char* name;
    // The first of the two extensions as it is spelled in the name: the comparison ignores case,
    // but "a.PNG.png" reports ".PNG".
    const char* repeated;   // nullptr: no match
  };
  const Case cases[] = {
      {"a.png.png", ".png"}, {"a.PNG.png", ".PNG"}, {"x.mp4.MP4", ".mp4"}, {"a.b.c.c", ".c"},
      {"a.jpg.png", nullptr}, {"a.toolong.toolong", nullptr},
  };
  for (const Case& c : cases) {
    const auto m = double_ext_re().search(c.name);
    // Stops at a wrong verdict, so the group is read only where a match was expected.
    ASSERT_EQ(m.has_value(), c.repeated != nullptr) << c.name;
    if (m) {
      EXPECT_EQ(m->group(1), c.repeated) << c.name;
    }
  }
  // ".c" repeats but is no media extension, so such a file keeps its name.
  EXPECT_FALSE(contains(DOUBLE_EXT_MEDIA, ".c"));
  EXPECT_TRUE(contains(DOUBLE_EXT_MEDIA, ".png"));
}

// The kind is reported without its optional "rh-" prefix. The id runs from the first colon to the
// end and may hold further colons, so "rh-workflow:x:y" gives "x:y"; an empty id does not match,
// and neither does an upper-case prefix.
TEST(Patterns, RunningHubEntryModel) {
  struct Case {
    const char* model;
    const char* kind;   // nullptr: no match
    const char* id;
  };
  const Case cases[] = {
      {"rh-app:123", "app", "123"},
      {"workflow:abc", "workflow", "abc"},
      {"rh-workflow:x:y", "workflow", "x:y"},
      {"RH-APP:1", nullptr, nullptr},
      {"app:", nullptr, nullptr},
      {"rh-model:1", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto m = runninghub_entry_model_re().fullmatch(c.model);
    ASSERT_EQ(m.has_value(), c.kind != nullptr) << c.model;
    if (m) {
      EXPECT_EQ(m->group(1), c.kind);
      EXPECT_EQ(m->group(2), c.id);
    }
  }
}

// The rows of 2 and 40 characters pass, those of 1 and 41 fail. Unlike the media pattern, a final
// line break is refused, because fullmatch has to consume the whole text.
TEST(Patterns, ProviderId) {
  const std::pair<std::string, bool> cases[] = {
      {"ab", true}, {"my_gw-2", true}, {std::string(40, 'x'), true}, {"a", false},
      {std::string(41, 'x'), false}, {"my.gw", false}, {"网关", false}, {"ab\n", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(provider_id_re().fullmatch(id).has_value(), ok) << id;
}

// The two kinds of task use different word lists, so one cannot stand in for the other: "FINISH"
// ends a video task successfully but is no success word for an image task.
TEST(Tables, StatusWordsDifferBetweenImagesAndVideos) {
  EXPECT_TRUE(contains(IMAGE_TASK_SUCCESS_STATUSES, "SUCCESSFUL"));
  EXPECT_FALSE(contains(VIDEO_TASK_SUCCESS_STATUSES, "SUCCESSFUL"));
  EXPECT_FALSE(contains(VIDEO_TASK_FAILURE_STATUSES, "SUCCESSFUL"));
  EXPECT_TRUE(contains(VIDEO_TASK_SUCCESS_STATUSES, "FINISH"));
  EXPECT_FALSE(contains(IMAGE_TASK_SUCCESS_STATUSES, "FINISH"));
  EXPECT_TRUE(contains(VIDEO_TASK_FAILURE_STATUSES, "TIMEDOUT"));
  EXPECT_FALSE(contains(IMAGE_TASK_FAILED_STATUSES, "TIMEDOUT"));
  EXPECT_TRUE(contains(CANVAS_COLORS, ""));
  // The folder is part of the name, so a custom file is not mistaken for a built-in one that
  // shares its file name.
  EXPECT_FALSE(contains(BUILTIN_WORKFLOWS, "custom/Z-Image.json"));
}

TEST(Tables, NearestRatio) {
  // The same size can get different labels because the two tables offer different choices.
  // 1250x1000 is exactly 5:4 for the second table, while the first settles for 4:3. 1024x2400 is
  // about 0.427, close to 9:21 (0.429), but the first table gives 9:16.
  struct Case {
    int width;
    int height;
    const char* jimeng;
    const char* volcengine;
  };
  const Case cases[] = {
      {1000, 1000, "1:1", "1:1"},
      {1920, 1080, "16:9", "16:9"},
      {2560, 1080, "21:9", "21:9"},
      {1080, 1920, "9:16", "9:16"},
      {1024, 2400, "9:16", "9:21"},
      {1250, 1000, "4:3", "5:4"},
      // 7:5 is nearer 4:3 (0.067 away) than 3:2 (0.1 away).
      {1400, 1000, "4:3", "4:3"},
  };
  for (const Case& c : cases) {
    // The cast prevents integer division, which would turn 1920 / 1080 into 1.
    const double ratio = static_cast<double>(c.width) / c.height;
    EXPECT_EQ(nearest_ratio(JIMENG_RATIO_CHOICES, ratio).label, c.jimeng) << c.width << "x" << c.height;
    EXPECT_EQ(nearest_ratio(VOLCENGINE_RATIO_CHOICES, ratio).label, c.volcengine)
        << c.width << "x" << c.height;
  }
  // A tie goes to the earlier entry: 1.25 is 0.25 from both 1:1 and 3:2.
  const RatioChoice tie[] = {{3, 2, "3:2"}, {1, 1, "1:1"}};
  // 1, 1.25 and 1.5 are exact in binary, so both distances are truly equal and only the order of
  // the entries decides.
  EXPECT_EQ(nearest_ratio(tie, 1.25).label, "3:2");
  const RatioChoice tie_reversed[] = {{1, 1, "1:1"}, {3, 2, "3:2"}};
  EXPECT_EQ(nearest_ratio(tie_reversed, 1.25).label, "1:1");
}

TEST(Tables, SizeLimits) {
  // Spelled as width times height to show where the limits come from: 8294400, 655360 and 3686400
  // pixels.
  EXPECT_EQ(3840 * 2160, GPT_IMAGE2_MAX_PIXELS);
  EXPECT_EQ(1024 * 640, GPT_IMAGE2_MIN_PIXELS);
  EXPECT_EQ(1920 * 1920, VOLCENGINE_MIN_PIXELS);
  EXPECT_EQ(SEED_UINT32_MAX, 4294967295);
}

TEST(Prompts, ClassificationInstruction) {
  const std::string_view text = prompts::asset_classification_prompt();
  // Counts code points, not bytes; the Chinese characters take three bytes each in UTF-8.
  EXPECT_EQ(text::cp_length(text), 923u);
  const auto lines = text::split(text, "\n");
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines.front(), "请识别这张图片，输出严格 JSON，不要 Markdown，不要解释。");
  EXPECT_EQ(lines.back(), "要求：只返回可解析 JSON；每个数组最多 8 项；如果不确定就省略该标签。");
  EXPECT_NE(text.back(), '\n');
  // Every dimension the instruction asks for has a label, in the same order.
  std::size_t position = 0;
  for (const auto& [key, label] : prompts::ASSET_CLASSIFICATION_DIMENSION_NAMES) {
    // Looks for the key as a quoted JSON member that opens an array, so the bare word elsewhere in
    // the text does not count. Each hit must lie behind the previous one.
    const auto found = text.find("\"" + std::string(key) + "\": [");
    ASSERT_NE(found, std::string_view::npos) << key;
    EXPECT_GT(found, position) << key;
    position = found;
  }
}

TEST(Prompts, Lookups) {
  EXPECT_EQ(lookup(prompts::FIELD_LABELS, "message"), "文本");
  // A missing label gives an empty optional, a missing template a null pointer, so callers have to
  // check both.
  EXPECT_EQ(lookup(prompts::FIELD_LABELS, "width"), std::nullopt);
  const auto* panorama = prompts::prompt_template_en_for("360全景图");
  ASSERT_NE(panorama, nullptr);
  EXPECT_EQ(panorama->name, "360 Panorama VR Image");
  EXPECT_EQ(prompts::prompt_template_en_for("未知预设"), nullptr);
  // The set removes repeats, so ten means ten distinct Chinese names, the key used for the lookup.
  std::set<std::string_view> names;
  for (const auto& entry : prompts::prompt_template_en()) names.insert(entry.chinese_name);
  EXPECT_EQ(names.size(), 10u);
}

TEST(Catalogues, RunningHubDefaults) {
  const Json& apps = catalogues::runninghub_default_apps();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_TRUE(apps[0].contains("fields"));
  EXPECT_FALSE(apps[1].contains("fields"));
  // The id is stored under two member names, which have to be kept equal when an entry is edited.
  for (const Json& app : apps) EXPECT_EQ(app["id"], app["appId"]);
  for (const Json& wf : catalogues::runninghub_default_workflows()) {
    EXPECT_EQ(wf["id"], wf["workflowId"]);
    EXPECT_EQ(wf["optionalImageMode"], "prune-workflow");
  }
  const Json& fields = apps[0]["fields"];
  ASSERT_EQ(fields.size(), 3u);
  int random = 0;
  for (const Json& field : fields) {
    EXPECT_EQ(field.size(), 17u);
    // A field id is put together from its node and its name, joined by "::", and must follow when
    // either changes.
    EXPECT_EQ(field["id"], field["nodeId"].get<std::string>() + "::" + field["fieldName"].get<std::string>());
    random += field["random_enabled"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(random, 1);
  EXPECT_EQ(fields[2]["min"], "1");
  // Limits are kept as text, not as numbers; this one is SEED_UINT32_MAX written out. A field
  // without a limit holds an empty string.
  EXPECT_EQ(fields[2]["max"], "4294967295");
  EXPECT_EQ(fields[2]["step"], "1");
  EXPECT_EQ(fields[0]["min"], "");
}

TEST(Catalogues, ModelScopeLorasShareOnePublisher) {
  const Json& loras = catalogues::modelscope_default_loras();
  ASSERT_EQ(loras.size(), 3u);
  std::set<std::string> publishers;
  for (const Json& lora : loras) {
    const std::string id = lora["id"];
    // The part before the first slash is the publisher; a set of size one means that all entries
    // share it.
    publishers.insert(id.substr(0, id.find('/')));
    EXPECT_EQ(lora["strength"], 0.8);
    EXPECT_TRUE(lora["strength"].is_number_float());
  }
  EXPECT_EQ(publishers.size(), 1u);
  EXPECT_TRUE(text::ends_with(loras[0]["id"].get<std::string>(), "/film"));
}

TEST(Upstreams, PointedAtAFakeServerKeepsPathsAndQueries) {
  // The slash at the end of the given address must not be doubled when paths are appended. Host
  // and scheme are also stored separately, so they have to change together with the full
  // addresses.
  const Upstreams u = Upstreams::pointed_at("http://127.0.0.1:8123/");
  EXPECT_EQ(u.github_tree_url, "http://127.0.0.1:8123/repos/morvat-ai/Quillmere/git/trees/main?recursive=1");
  EXPECT_EQ(u.comfly_base_url, "http://127.0.0.1:8123");
  EXPECT_EQ(u.modelscope_chat_base_url, "http://127.0.0.1:8123/v1");
  EXPECT_EQ(u.runninghub_llm_models_urls.back(), "http://127.0.0.1:8123/v1/models");
  EXPECT_EQ(u.volcengine_ark_asset_host, "127.0.0.1:8123");
  EXPECT_EQ(u.volcengine_ark_asset_scheme, "http");
  EXPECT_EQ(u.github_home_url, "http://127.0.0.1:8123/");
  EXPECT_EQ(u.connectivity_reference_url, "http://127.0.0.1:8123/generate_204");
}

TEST(SharedState, FreshPerRun) {
  SharedState a;
  SharedState b;
  EXPECT_EQ(a.next_task_id, 1);
  EXPECT_EQ(a.client_id.size(), 36u);
  EXPECT_NE(a.client_id, b.client_id);

  int ran = 0;
  EXPECT_FALSE(a.global_loop.post([&] { ++ran; }));   // no loop yet: refused, not lost silently
  // This runner calls the task at once on the same thread, so the counter can be checked directly
  // after post().
  EXPECT_TRUE(a.global_loop.set([](EventLoopHandle::Task t) { t(); }));
  EXPECT_FALSE(a.global_loop.set([](EventLoopHandle::Task) {}));   // set once
  EXPECT_TRUE(a.global_loop.post([&] { ++ran; }));
  // One, not two: the refused task was not kept for later, and the second runner, which drops its
  // tasks, did not replace the first.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace morvat
