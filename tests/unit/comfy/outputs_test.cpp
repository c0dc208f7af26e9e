// Output kinds, the preview and debug-text class tests, and the message of a failed run.
#include "comfy/outputs.hpp"

#include <gtest/gtest.h>

namespace morvat::comfy {
namespace {

TEST(ComfyOutputs, KindsOfOutputFiles) {
  const struct {
    const char* item;
    const char* kind;
    bool video;
  } cases[] = {
      {R"({"filename": "render.PNG"})", "image", false},
      {R"({"filename": "a.png", "format": "video/h264-mp4"})", "image", true},
      {R"({"filename": "noext"})", "file", false},
      {R"({"filename": "model.glb"})", "file", false},
      {R"({"filename": "clip", "format": "audio/wav"})", "audio", false},
      {R"({"filename": "clip.webm"})", "video", true},
      {R"({"filename": "x", "format": "Sound"})", "audio", false},
      {R"({"filename": "notes.srt"})", "text", false},
      {R"({"filename": "x", "format": "application/json"})", "text", false},
      {"null", "file", false},
  };
  for (const auto& c : cases) {
    const Json item = Json::parse(c.item);
    EXPECT_EQ(comfy_output_kind(item), c.kind) << c.item;
    EXPECT_EQ(is_video_output_item(item), c.video) << c.item;
  }
}

TEST(ComfyOutputs, PreviewAndDebugTextClasses) {
  const struct {
    const char* cls;
    bool preview;
    bool debug;
  } cases[] = {
      {"PreviewImage", true, false}, {"ImageCompare", true, false}, {"SaveImage", false, false},
      {"", false, false},            {"ShowText|pysssss", false, true}, {"Note", false, true},
      {"KSampler", false, false},    {"MyDebugNode", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comfy_class_is_preview(c.cls), c.preview) << c.cls;
    EXPECT_EQ(comfy_class_is_debug_text(c.cls), c.debug) << c.cls;
  }
}

TEST(ComfyOutputs, MessageOfAFailedRun) {
  const std::string general = "ComfyUI 执行失败，请查看 ComfyUI 控制台或 history。";
  auto err = [](const char* details) {
    return std::string(R"({"status": {"status_str": "error", "messages": [["execution_start", {}], ["execution_error", )") +
           details + "]]}}";
  };
  const struct {
    std::string entry;
    std::string message;
  } cases[] = {
      {R"({"status": {"status_str": "success"}})", ""},
      {R"({"outputs": {}})", ""},
      {"[]", ""},
      {R"({"status": {"status_str": "ERROR"}})", general},
      {R"({"status": {"status_str": "error", "messages": [["execution_error", "x"], ["other", {}]]}})", general},
      {err(R"({"node_id": "12", "node_type": "KSampler", "exception_message": "out of memory"})"),
       "ComfyUI 执行失败（节点 12 KSampler）: out of memory"},
      {err(R"({"node_id": 12, "exception_message": " out of memory "})"), "ComfyUI 执行失败（节点 12 ）: out of memory"},
      {err(R"({"node_type": "X", "exception_type": "RuntimeError"})"), "ComfyUI 执行失败（节点 ? X）: RuntimeError"},
      {err(R"({"exception_message": "out of memory"})"), "ComfyUI 执行失败: out of memory"},
      {err(R"({})"), "ComfyUI 执行失败: ComfyUI 执行失败"},
      {R"({"status": {"status_str": "error", "messages": [["execution_error", {"exception_message": "first"}],
          ["execution_error", {"exception_message": "later"}], ["execution_interrupted", {}]]}})",
       "ComfyUI 执行失败: later"},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_history_error_message(Json::parse(c.entry)), c.message) << c.entry;
}

}  // namespace
}  // namespace morvat::comfy
