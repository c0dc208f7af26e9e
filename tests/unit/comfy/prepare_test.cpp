// The variant slot of a local request, the workflow choice by name or capability, the seed, and
// the patched document submitted to the server.
#include "comfy/prepare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "http/client.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::comfy {
namespace {

namespace fs = std::filesystem;

TEST(ComfyVariantContract, SlotsOfLocalRequests) {
  // No field here asks for a variant, so the parameters pass through unchanged, with no metadata
  // and an empty contract.
  const VariantContract plain = prepare_local_variant_contract(Json::parse(R"({"task_type": "WHITEBG"})"));
  EXPECT_EQ(plain.params, Json::parse(R"({"task_type": "WHITEBG"})"));
  EXPECT_FALSE(plain.metadata);
  EXPECT_EQ(plain.contract, "");
  // Parameters that are not an object count as an empty object instead of failing.
  EXPECT_EQ(prepare_local_variant_contract(Json::array()).params, Json::object());

  // A total alone means "count" with index 1, and a named mode beats the strategy code. In a
  // comparison the index picks the role: 2 is B, 7 is held at C, and "x" falls back to A, as does
  // the unknown role "Z". In "count" the index is held between 1 and the total: 9 of 4 becomes 4
  // and -2 becomes 1. A missing total is 1.
  const struct {
    const char* params;
    const char* mode;
    const char* role;        // comparison: the role
    std::int64_t index;      // count: the index
    std::int64_t total;
  } cases[] = {
      {R"({"variant_total": 3})", "count", "", 1, 3},
      {R"({"variant_mode": "count", "abc_strategy": {"code": "B"}})", "count", "", 1, 1},
      {R"({"abc_strategy": {"code": "b"}})", "abc_compare", "B", 0, 0},
      {R"({"abc_compare_active": "yes", "variant_index": 2})", "abc_compare", "B", 0, 0},
      {R"({"abc_compare_active": "yes", "variant_index": 7})", "abc_compare", "C", 0, 0},
      {R"({"abc_compare_active": "yes", "variant_index": "x"})", "abc_compare", "A", 0, 0},
      {R"({"variant_mode": "abc_compare", "abc_role": "Z"})", "abc_compare", "A", 0, 0},
      {R"({"variant_mode": "count", "variant_total": 4, "variant_index": 9})", "count", "", 4, 4},
      {R"({"variant_mode": "count", "variant_total": 4, "variant_index": -2})", "count", "", 1, 4},
  };
  for (const auto& c : cases) {
    const Json input = Json::parse(c.params);
    // Kept to show that the caller's parameters are not changed; the slot is filled in on the
    // returned ones.
    const Json before = input;
    const VariantContract v = prepare_local_variant_contract(input);
    EXPECT_EQ(input, before);
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(v.metadata) << c.params;
    EXPECT_EQ(*v.metadata, v.params);
    EXPECT_EQ(v.params["variant_mode"], c.mode) << c.params;
    // Only the fields of the chosen mode are compared, so the zeros in the comparison rows and the
    // empty roles in the count rows mean nothing.
    if (std::string(c.mode) == "abc_compare") {
      EXPECT_EQ(v.params["abc_role"], c.role) << c.params;
    } else {
      EXPECT_EQ(v.params["variant_index"], c.index) << c.params;
      EXPECT_EQ(v.params["variant_total"], c.total) << c.params;
    }
    EXPECT_FALSE(v.contract.empty());
    EXPECT_EQ(v.params["variant_prompt_contract"], v.contract);
    // No case brings a batch id, so each one gets an id made here, with "local-" in front.
    EXPECT_TRUE(v.params["batch_id"].get<std::string>().starts_with("local-"));
  }
  // Without a batch id every call makes a new one.
  EXPECT_NE(prepare_local_variant_contract(Json::parse(R"({"variant_total": 2})")).params["batch_id"],
            prepare_local_variant_contract(Json::parse(R"({"variant_total": 2})")).params["batch_id"]);
}

TEST(ComfyWorkflowChoice, NamesCapabilitiesAndRefusals) {
  // A named workflow wins over the task type and is trimmed, and a capability wins over the task
  // type, so "detail" beats UPSCALE. The capability may also sit inside workflow_params. "mode"
  // does not choose a workflow: "WhiteBG" there is refused although the same word works as a task
  // type, and it only shows up in the message, in lower case.
  const struct {
    const char* task;
    const char* file;  // nullptr: refused with `detail`
    const char* detail;
  } cases[] = {
      {R"({"workflow_json": "  custom/chair.json  ", "task_type": "WHITEBG"})", "custom/chair.json", nullptr},
      {R"({"task_type": "whitebg"})", "morvat_local_whitebg_gemini.json", nullptr},
      {R"({"capability": "detail", "task_type": "UPSCALE"})", "morvat_local_detail_gemini.json", nullptr},
      {R"({"workflow_params": {"capability": "realshot"}})", "morvat_local_realshot_gemini.json", nullptr},
      {R"({"task_type": "VIDEO"})", nullptr, "无法根据通用任务解析本地工作流：VIDEO"},
      {R"({})", nullptr, "无法根据通用任务解析本地工作流：UNKNOWN"},
      {R"({"mode": "WhiteBG"})", nullptr, "无法根据通用任务解析本地工作流：whitebg"},
  };
  for (const auto& c : cases) {
    if (c.file) {
      EXPECT_EQ(resolve_morvat_workflow(Json::parse(c.task))["workflow_json"], c.file) << c.task;
    } else {
      // Caught by hand because both the status and the text are checked. ADD_FAILURE reports a
      // task that was accepted by mistake.
      try {
        resolve_morvat_workflow(Json::parse(c.task));
        ADD_FAILURE() << c.task;
      } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(std::string(e.what()), c.detail);
      }
    }
  }
}

TEST(ComfySeed, FromTheSlotOrRandom) {
  const Json slot = {{"variation_seed", "mvvar-abc"}};
  EXPECT_EQ(local_run_seed(slot), local_run_seed(slot));
  // The composition seed stands in for the variation seed, and its surrounding spaces are trimmed,
  // so the same text gives the same number under either key.
  EXPECT_EQ(local_run_seed(Json{{"composition_seed", " mvvar-abc "}}), local_run_seed(slot));
  const std::uint32_t a = local_run_seed(std::nullopt);
  EXPECT_GE(a, 1u);
  bool differs = false;
  // Up to five more draws: one chance repeat of the first number does not fail the test, only five
  // in a row do.
  for (int i = 0; i < 5 && !differs; ++i) differs = local_run_seed(std::nullopt) != a;
  EXPECT_TRUE(differs);
}

struct Prepare : ::testing::Test {
  test::TempDir dir;
  Locations loc;
  test::FakeUpstream comfy;
  http::Client client;
  std::vector<std::string> lines;
  diagnostics::LineSink console = [this](std::string_view l) { lines.emplace_back(l); };
  // Reads the port of the fake server, so comfy must be declared above it.
  std::string server = "127.0.0.1:" + std::to_string(comfy.port());

  void SetUp() override {
    loc.workflow_dir = dir / "workflows";
    loc.static_dir = dir / "static";
    loc.output_dir = dir / "output";
    // Covers the node classes of the workflows below, which would otherwise be refused for missing
    // nodes before anything is patched.
    offer(R"({"CLIPTextEncode": {}, "KSampler": {}, "EmptyLatentImage": {}, "SeedVR2VideoUpscaler": {}, "LoadImage": {}})");
  }
  void offer(std::string classes) {
    // The handler answers requests after offer has returned, so it holds its own copy of the text;
    // a reference would dangle.
    comfy.get("/object_info", [classes](const httplib::Request&, httplib::Response& res) {
      res.set_content(classes, "application/json");
    });
  }
  // Each call overwrites the same workflow file, so two runs in one test do not mix. Fields left
  // out of the request become an empty prompt, 1024 by 1024 and no parameters.
  PreparedWorkflow run(const char* workflow, const char* request_json, std::optional<Json> metadata = std::nullopt) {
    dir.write("workflows/custom/w.json", workflow);
    models::GenerateRequest r;
    const Json body = Json::parse(request_json);
    r.workflow_json = "custom/w.json";
    r.prompt = body.value("prompt", "");
    r.width = body.value("width", 1024);
    r.height = body.value("height", 1024);
    r.params = body.value("params", Json::object());
    return prepare_local_workflow(r, server, metadata, loc, client, console);
  }
  // Turns the exception into its text so that a test can compare the whole message.
  std::string failure(const char* workflow, const char* request_json) {
    try {
      run(workflow, request_json);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  }
};

TEST_F(Prepare, FixedNodesThenOverrides) {
  // The node ids matter here, not just the classes: 23 takes the prompt, 144 the size, and 22, 146
  // and 184 differ in how they treat the seed.
  const char* wf = R"({"23": {"class_type": "CLIPTextEncode", "inputs": {"text": "old"}},
    "144": {"class_type": "EmptyLatentImage", "inputs": {"width": 1, "height": 1, "batch_size": 1}},
    "22": {"class_type": "KSampler", "inputs": {"steps": 4}},
    "146": {"class_type": "KSampler", "inputs": {"steps": 4}},
    "184": {"class_type": "KSampler", "inputs": {"seed": 0}}})";
  const Json slot = {{"variation_seed", "s1"}};
  // Parameters are matched to nodes by id. "22" is merged into its inputs, "99" has no node and
  // adds none, and original_image_width is no node id and must do no harm.
  PreparedWorkflow p = run(wf, R"({"prompt": "沙发", "width": 800, "height": 600,
                                   "params": {"22": {"steps": 9}, "99": {"x": 1}, "original_image_width": 5}})", slot);
  EXPECT_EQ(p.seed, local_run_seed(slot));
  EXPECT_EQ(p.workflow["23"]["inputs"]["text"], "沙发");
  // Only width and height are replaced; batch_size keeps the value of the file.
  EXPECT_EQ(p.workflow["144"]["inputs"], Json::parse(R"({"width": 800, "height": 600, "batch_size": 1})"));
  // Node 22 gets a seed although the file gives it none, next to the steps of 9 from the override.
  EXPECT_EQ(p.workflow["22"]["inputs"], Json({{"steps", 9}, {"seed", p.seed}}));
  EXPECT_FALSE(p.workflow["146"]["inputs"].contains("seed"));  // only a seed already there is replaced
  EXPECT_EQ(p.workflow["184"]["inputs"]["seed"], p.seed);
  EXPECT_FALSE(p.workflow.contains("99"));

  // No slot is passed this time, so the run draws a random seed; the 7 of the override must still
  // be there at the end.
  p = run(wf, R"({"prompt": "", "params": {"22": {"seed": 7}}})");
  EXPECT_EQ(p.workflow["23"]["inputs"]["text"], "old");  // an empty prompt leaves the node
  EXPECT_EQ(p.workflow["22"]["inputs"]["seed"], 7);       // the override comes last
  EXPECT_EQ(failure(wf, R"({"params": {"22": 5}})").empty(), false);
  EXPECT_EQ(failure(R"({"22": {"class_type": "KSampler"}})", "{}").empty(), false);
}

TEST_F(Prepare, FailuresOfTheChoiceAndTheServer) {
  models::GenerateRequest r;
  fs::create_directories(dir / "workflows");
  // A valid workflow outside the workflow folder. The refusals of "../secret.json" and of the link
  // can therefore come only from where the file lies, not from what is in it.
  dir.write("secret.json", R"({"1": {"class_type": "KSampler"}})");
  fs::create_symlink(dir / "secret.json", dir / "workflows" / "link.json");
  // A missing file, a step out of the folder, an absolute path and a link that leads outside all
  // get the same message, with the name as it was given.
  for (const char* name : {"missing.json", "../secret.json", "/etc/passwd", "link.json"}) {
    r.workflow_json = name;
    try {
      prepare_local_workflow(r, server, std::nullopt, loc, client, console);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Workflow file not found: ") + name);
    }
  }
  // With no name given, the choice falls to workflow_params, where VIDEO has no local workflow.
  // The message carries the status 400 in front of the detail.
  r.workflow_json = "";
  r.workflow_params = Json{{"task_type", "VIDEO"}};
  try {
    prepare_local_workflow(r, server, std::nullopt, loc, client, console);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "400: 无法根据通用任务解析本地工作流：VIDEO");
  }

  std::string nodes = "{";
  // Makes the ids "0" to "13" with the classes N10 to N23, none of them offered by the server.
  // Starting at 10 keeps all names at two digits, so sorting them as text or as numbers gives the
  // same order.
  for (int i = 0; i < 14; ++i) nodes += (i ? "," : "") + std::string("\"") + std::to_string(i) + "\": {\"class_type\": \"N" + std::to_string(10 + i) + "\"}";
  nodes += "}";
  // Twelve of the 14 missing classes are named, N10 to N21; N22 and N23 are covered by the closing
  // word that stands for more.
  EXPECT_EQ(failure(nodes.c_str(), "{}"),
            "ComfyUI 缺少当前工作流需要的节点：N10、N11、N12、N13、N14、N15、N16、N17、N18、N19、N20、N21 等。"
            "请在 ComfyUI Manager 中安装对应自定义节点，或切换到已安装节点完整的工作流。");
}

TEST_F(Prepare, UpscalerFollowsTheSourceSize) {
  // The resolution in the file, 4096, is the target that the long side of the source picture is
  // measured against.
  const char* wf = R"({"172": {"class_type": "SeedVR2VideoUpscaler", "inputs": {"resolution": 4096, "seed": 1}},
                       "15": {"class_type": "LoadImage", "inputs": {"image": "src.png"}}})";
  // A long side of 6000 reaches the target, so resolution and max_resolution both become 6000.
  // With 3000 the node keeps 4096 and gets no maximum. Exactly 4096 counts as reached: the
  // resolution looks unchanged, but the maximum is set. The short side plays no part, as the
  // height of 10 shows.
  const struct {
    const char* request;
    std::int64_t resolution;
    const char* max;  // "" when not set
    const char* line;
  } cases[] = {
      {R"({"params": {"original_image_width": 6000, "original_image_height": 4000}})", 6000, "6000",
       "智能预处理：原图 6000x4000，长边 6000 >= 目标 4096，调整为直接 upscale"},
      {R"({"params": {"original_image_width": 3000, "original_image_height": 2000}})", 4096, "",
       "智能预处理：原图 3000x2000，长边 3000 < 目标 4096，保持默认 upscale"},
      {R"({"params": {"original_image_width": 4096, "original_image_height": 10}})", 4096, "4096",
       "智能预处理：原图 4096x10，长边 4096 >= 目标 4096，调整为直接 upscale"},
  };
  for (const auto& c : cases) {
    // Emptied before each run so that the count of one line below belongs to this case alone.
    lines.clear();
    const PreparedWorkflow p = run(wf, c.request);
    const Json& in = p.workflow["172"]["inputs"];
    EXPECT_EQ(in["resolution"], c.resolution) << c.request;
    // An empty text in the table means the key must be absent, not zero.
    if (*c.max) {
      EXPECT_EQ(in["max_resolution"], std::stoll(c.max));
    } else {
      EXPECT_FALSE(in.contains("max_resolution"));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }
  // No size given and no such picture: nothing printed, defaults kept.
  lines.clear();
  // With no size in the request, the size would have to come from src.png, which this test does
  // not create.
  EXPECT_EQ(run(wf, "{}").workflow["172"]["inputs"]["resolution"], 4096);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace morvat::comfy
