/*
 * Checks what is noted about a prompt once its final text is known: a short list of trace fields,
 * a larger debug record, and a recorder that stores the prompt and writes both. The tests share
 * one context with four reference entries and vary the parameters or single context fields. Most
 * expectations are whole JSON dumps, so the order of the fields is checked along with their
 * values. The recorder test then calls the recorder twice on the same parameters, first without
 * and then with debugging enabled in the context.
 */
#include "generation/compiled_prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/generation_trace.hpp"
#include "http/request.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

// The context keeps only a pointer to this list, so it is static and outlives each context built
// from it.
const Json& reference_list() {
  static const Json refs = json::parse(R"([{"url": "/a.png", "name": "chair.png"}, "text", {"url": "/b.png"},
                                           {"url": "/m.png", "role": "mask"}])");
  return refs;
}

CompiledPromptContext three_references() {
  CompiledPromptContext c;
  // The provider's own id differs from provider_id below, which lets the tests tell the provider
  // used from the one requested. Its name is empty.
  c.provider = {{"id", "volc"}, {"name", ""}};
  c.provider_id = "comfly";
  c.model = "m1";
  c.reference_images = &reference_list();
  c.source_reference_count = 2;
  c.aspect_ratio = "16:9";
  c.endpoint = "http://gw/v1/images/generations";
  return c;
}

TEST(CompiledPrompt, TraceFieldsInOrder) {
  const Json params = {{"input_image_type", "PARTIAL_FEATURE"}};
  const Json fields = compiled_prompt_trace_fields(three_references(), params, "提示 prompt");
  // The length counts characters and not bytes: two Chinese characters, a blank and six letters
  // make 9, where UTF-8 takes 13 bytes. The reference count of 4 is the raw list size, with the
  // plain text entry and the mask included.
  EXPECT_EQ(fields.dump(),
            R"({"prompt_length":9,"source_image_count":2,"reference_image_count":4,"provider":"volc","model":"m1",)"
            R"("input_image_type":"PARTIAL_FEATURE","completion_target":null,"locked_product_category":null,)"
            R"("final_compiled_prompt":"提示 prompt","aspect_ratio":"16:9",)"
            R"("aspect_ratio_contract":"USER_ASPECT_RATIO_HARD_OVERRIDE_V1"})");
  // With no ratio the contract field becomes empty, and with an empty provider object the provider
  // falls back to provider_id.
  CompiledPromptContext free = three_references();
  free.aspect_ratio.clear();
  free.provider = Json::object();
  const Json no_ratio = compiled_prompt_trace_fields(free, params, "");
  EXPECT_EQ(no_ratio["aspect_ratio_contract"], "");
  EXPECT_EQ(no_ratio["prompt_length"], 0);
  EXPECT_EQ(no_ratio["provider"], "comfly");
}

TEST(CompiledPrompt, DebugRecord) {
  // The direction context replaces the design context as a whole: form_innovation is 80 and the
  // other three values become null instead of being filled from design_context. A knowledge
  // context that is no map becomes null. A generation_count of 0 gives way to the requested_count
  // text "4", the text "yes" counts as true, and the unreadable count "two" becomes 0.
  const Json params = json::parse(R"({
    "design_direction_context": {"form_innovation": 80},
    "design_context": {"identity_retention": 1, "form_innovation": 2, "craft_cmf_evolution": 3, "commercial_readiness": 4},
    "knowledge_context": "not a map", "generation_count": 0, "requested_count": "4", "task_type": "DESIGN_ITERATION",
    "allow_redesign": "yes", "main_reference_image_count": "two", "allow_category_change": false})");
  const Json record = compiled_prompt_debug_record(three_references(), params);
  ASSERT_EQ(record.size(), 30u);
  // The index in reference_image_order is the 1-based place in the full list, so skipping the text
  // entry leaves 1, 3 and 4. An entry without a name is called after that index, as in
  // reference-3.
  EXPECT_EQ(record.dump(),
            R"({"final_design_context":{"identity_retention":null,"form_innovation":80,"craft_cmf_evolution":null,)"
            R"("commercial_readiness":null},"prompt_preview":"[server-compiled]","knowledge_context":null,)"
            R"("provider":"volc","provider_id":"volc","requested_provider_id":"comfly","requested_model":"m1",)"
            R"("provider_fallback":null,"model":"m1","endpoint":"http://gw/v1/images/generations",)"
            R"("image_reference_count":4,"reference_image_count":2,"reference_bundle":true,"reference_bundle_count":2,)"
            R"("generation_count":4,"task_type":"DESIGN_ITERATION","selected_action":"","input_image_type":null,)"
            R"("completion_target":null,"utility_route":false,"aspect_ratio":"16:9",)"
            R"("aspect_ratio_contract":"USER_ASPECT_RATIO_HARD_OVERRIDE_V1","allow_redesign":true,)"
            R"("preserve_geometry":false,"locked_product_category":null,"main_reference_present":false,)"
            R"("main_reference_image_count":0,"reference_image_role":null,"allow_category_change":false,)"
            R"("reference_image_order":[{"index":1,"name":"chair.png","role":"reference_image"},)"
            R"({"index":3,"name":"reference-3","role":"reference_image"},{"index":4,"name":"reference-4","role":"mask"}]})");
  // The text "1.5" ends as 1, and the number 2.9 is cut to 2 rather than rounded to 3.
  EXPECT_EQ(compiled_prompt_debug_record({}, {{"generation_count", "1.5"}})["generation_count"], 1);
  EXPECT_EQ(compiled_prompt_debug_record({}, {{"generation_count", 2.9}})["generation_count"], 2);
}

TEST(CompiledPrompt, RecorderWritesPromptTraceAndDebugRecord) {
  morvat::test::TempDir dir;
  std::vector<std::string> lines;
  diagnostics::GenerationTraceLog log(dir.path(), [&](std::string_view line) { lines.emplace_back(line); });
  http::Context trace;
  trace.trace_id = "GEN-1";

  Json params = {{"debug_mode", "true"}, {"debug_prompt", "earlier"}};
  CompiledPromptContext c = three_references();
  // The recorder writes to params, log and trace when it is called, so all three must still exist
  // then. The debug_mode value in params does not switch the debug record on; the context's
  // debug_enabled does.
  make_prompt_recorder(c, params, log, trace)("final");
  EXPECT_EQ(params["final_compiled_prompt"], "final");
  EXPECT_EQ(params["debug_prompt"], "earlier");  // not debug mode: an earlier record stays
  ASSERT_EQ(lines.size(), 1u);
  // A search limited to position 0 that returns 0 means the line starts with this text; whatever
  // follows prompt_length is left open.
  EXPECT_EQ(lines[0].rfind(R"([generation-trace] {"event": "COMPILED_PROMPT_READY", "trace_id": "GEN-1", "prompt_length": 5,)", 0), 0u) << lines[0];
  EXPECT_EQ(trace.trace_stage, "COMPILED_PROMPT_READY");

  c.debug_enabled = true;
  make_prompt_recorder(c, params, log, trace)("again");
  EXPECT_EQ(params["final_compiled_prompt"], "again");
  EXPECT_EQ(params["debug_prompt"]["prompt_preview"], "[server-compiled]");
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace morvat::generation
