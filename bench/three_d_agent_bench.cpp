// The 3D agent's pure pieces on large inputs: the request-log summary of a body carrying a 6 MB
// data URL (measured, never scanned), the objects summary of a 5,000-line script and the script
// taken out of a 150 KB reply.
#include <string>

#include <benchmark/benchmark.h>

#include "core/json.hpp"
#include "three_d/agent_chat.hpp"
#include "three_d/agent_evidence.hpp"

namespace {

using morvat::Json;
namespace three_d = morvat::three_d;

void BM_ChatRequestSummary6MB(benchmark::State& state) {
  const std::string url = "data:image/png;base64," + std::string(6 << 20, 'A');
  const Json payload = {{"model", "m"},
                        {"messages", Json::array({Json{{"role", "user"},
                                                       {"content", Json::array({Json{{"type", "text"}, {"text", "t"}},
                                                                                Json{{"type", "image_url"},
                                                                                     {"image_url", Json{{"url", url}}}}})}}})},
                        {"stream", false}};
  for (auto _ : state) {
    Json summary = three_d::three_d_chat_request_summary("https://g/v1/chat/completions", payload, url, "grsai",
                                                         "PHASE_1_PLANNING", nullptr);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_ChatRequestSummary6MB)->Unit(benchmark::kMicrosecond);

void BM_ObjectsSummary5000Lines(benchmark::State& state) {
  std::string script;
  for (int i = 0; i < 5000; ++i) {
    script += i % 3 == 0   ? "mat = bpy.data.materials.new('M" + std::to_string(i) + "'); obj.name = 'O'\n"
              : i % 3 == 1 ? "bpy.ops.mesh.primitive_cube_add(size=0.5, location=(0, 0, " + std::to_string(i) + "))\n"
                           : "x_" + std::to_string(i) + " = compute(" + std::to_string(i) + ") * 2.0  # plain line\n";
  }
  for (auto _ : state) {
    std::string summary = three_d::three_d_created_objects_summary(script, 5001);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_ObjectsSummary5000Lines)->Unit(benchmark::kMillisecond);

void BM_ScriptFromReply150K(benchmark::State& state) {
  std::string reply = "Here is the corrected script:\n```python\n";
  while (reply.size() < 150'000) reply += "bpy.ops.mesh.primitive_cube_add(size=0.5)  # part\n";
  reply += "```\nIt keeps the design.";
  for (auto _ : state) {
    std::string script = three_d::three_d_script_from_reply(reply);
    benchmark::DoNotOptimize(script);
  }
}
BENCHMARK(BM_ScriptFromReply150K)->Unit(benchmark::kMillisecond);

}  // namespace
