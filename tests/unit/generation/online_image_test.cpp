// The online image batch against scripted collaborators: the batch context, one slot's attempts
// and checks, the near-duplicate step with its trace events, the failure mapping and slots that
// outlive a failed batch.
#include "generation/online_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "image_fixtures.hpp"
#include "jimeng/pending_error.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

using test::png;

// An answer with the picture inside it, the form whose bytes can be decoded and checked without a
// download.
Json b64_image(const std::string& bytes) { return Json{{"type", "b64"}, {"value", base64::encode(bytes)}}; }

// A picture whose signature differs from every other seed's: a bright square at a place of its own.
std::string distinct_png(int seed) {
  media::Image image = media::make_image("L", 64, 64, 20);
  // Both offsets stay within 0 to 47, so the 16 pixel square ends at 63 at most and fits the 64
  // pixel picture. Seed 1 gives (13, 29) and seed 4 gives (4, 20). The places repeat after 48
  // seeds, and a negative seed would index outside the picture.
  const int x0 = (seed * 13) % 48, y0 = (seed * 29) % 48;
  for (int y = y0; y < y0 + 16; ++y)
    for (int x = x0; x < x0 + 16; ++x) image.pixels[static_cast<std::size_t>(y) * 64 + x] = 240;
  return media::encode_png(image);
}

// Stands in for every collaborator of a batch and records what each was told. The callbacks from
// services() hold a pointer to this object, so it must outlive the services and any thread still
// running a slot. calls, slot_params and saves are guarded because slots may run side by side; the
// other lists are appended without the lock, so their callbacks must not overlap.
struct Scripted {
  morvat::test::TempDir dir;
  std::mutex mutex;
  int calls = 0;
  std::vector<Json> slot_params;   // as each generator call received them
  std::vector<std::string> saves;  // expected ratio of each save
  std::vector<std::pair<std::string, Json>> events;
  std::vector<Json> history, broadcasts;
  std::vector<std::string> net_errors;
  std::function<ImageAnswer(int call, const SlotGeneration&)> answer = [](int call, const SlotGeneration&) {
    // Call numbers start at 1 and each draws a square of its own, so a test that does not replace
    // answer gets no near-duplicates.
    return ImageAnswer{b64_image(distinct_png(call)), Json{{"id", "req-1"}, {"usage", {{"n", 1}}}}};
  };

  OnlineImageServices services() {
    OnlineImageServices s;
    // Comes first so that the assignments below win over whatever it fills in.
    s.with_standard_checks();
    s.detector = [](const fs::path&) { return Json{{"status", "passed"}, {"flag", ""}, {"reason", ""}}; };
    // The name is left empty so that a record has to fall back to the id: provider_name comes out
    // as "gw". The listed model likewise wins over default_image_model, and plans come out with
    // "flux".
    s.resolve_provider = [](std::string_view, std::string_view) {
      return Json{{"id", "gw"}, {"name", ""}, {"image_models", {"flux"}}};
    };
    s.default_image_model = [] { return std::string("gpt-image-2"); };
    s.generate = [this](const SlotGeneration& g) {
      int call;
      {
        // The lock ends before answer() is called. An answer may block until other slots have
        // reached theirs, and holding the lock across it would keep them from ever getting there.
        std::lock_guard lock(mutex);
        call = ++calls;
        slot_params.push_back(g.workflow_params);
      }
      return answer(call, g);
    };
    // The number in the name is the place in the order of saves, not the slot: the fifth save is
    // MV-5.png whichever slot made it. A URL image gets a fixed name but still counts, so it moves
    // the next number on.
    s.save = [this](Json& image, const ImageSaveOptions& o) {
      std::lock_guard lock(mutex);
      saves.push_back(o.expected_aspect_ratio);
      return image["type"] == "url" ? std::string("/assets/output/remote.png")
                                    : "/assets/output/MV-" + std::to_string(saves.size()) + ".png";
    };
    s.save_history = [this](Json& r) { history.push_back(r); };
    s.broadcast = [this](const Json& r) { broadcasts.push_back(r); };
    s.trace = [this](std::string_view e, const Json& f) { events.emplace_back(std::string(e), f); };
    s.log_net_error = [this](std::string_view label, const std::exception_ptr&) { net_errors.emplace_back(label); };
    s.clock = [] { return 1700000000.25; };
    // A fixed id makes the generated batch id predictable: "batch-" followed by 32 times the
    // letter a.
    s.new_hex_id = [] { return std::string(32, 'a'); };
    s.temp_dir = dir.path();
    return s;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : events) out.push_back(name);
    return out;
  }
};

// A request with nothing but a prompt and the given workflow parameters; planned as it is, it
// makes one slot.
models::OnlineImageRequest request(Json workflow = Json::object()) {
  models::OnlineImageRequest r;
  r.prompt = "一把北欧风格的椅子";
  r.workflow_params = std::move(workflow);
  return r;
}

// ---- The batch context -------------------------------------------------------------------------

TEST(OnlineImageContext, RatioCountModeAndReferences) {
  Scripted s;
  const auto services = s.services();
  auto plan = [&](const models::OnlineImageRequest& r) { return plan_online_image_batch(services, r); };

  models::OnlineImageRequest r = request();
  BatchContext c = plan(r);
  EXPECT_EQ(c.frozen_aspect_ratio, "1:1");
  EXPECT_EQ(c.effective_size, "1024x1024");
  EXPECT_EQ(c.base_workflow_params["aspect_ratio_contract"], "USER_ASPECT_RATIO_HARD_OVERRIDE_V1");
  EXPECT_EQ(c.model, "flux");
  EXPECT_EQ(c.batch_id, "batch-" + std::string(32, 'a'));
  EXPECT_EQ(c.variant_contracts.size(), 1u);

  // " Auto " is trimmed and matched without regard to case, and it counts as no choice, so the
  // requested ratio decides. For 16:9 the size keeps its width: 1024 * 9 / 16 = 576.
  r.aspect_ratio = " Auto ";
  r.requested_aspect_ratio = "16:9";
  c = plan(r);
  EXPECT_EQ(c.frozen_aspect_ratio, "16:9");
  EXPECT_EQ(c.effective_size, "1024x576");

  // Three sources compete here: the workflow's ratio and the size both say 3:4, the workflow's
  // requested ratio says 1:1.
  r = request({{"aspect_ratio", "3:4"}, {"requested_aspect_ratio", "1:1"}});
  r.size = "900x1200";
  EXPECT_EQ(plan(r).frozen_aspect_ratio, "1:1");  // the workflow's requested ratio is looked at first
  EXPECT_TRUE(r.workflow_params.contains("requested_aspect_ratio"));  // the request is never changed

  // How many slots a request gets. requested_count wins over n, is read from a string too and is
  // cut at 10; a null there gives 1 and does not fall back to n. An n of 0 is raised to 1, and a
  // comparison makes three slots whatever either number says.
  const struct {
    Json workflow;
    std::int64_t n;
    std::int64_t count;
  } counts[] = {{Json::object(), 4, 4},
                {Json::object(), 0, 1},
                {{{"requested_count", "12"}}, 4, 10},
                {{{"requested_count", nullptr}}, 4, 1},
                {{{"variant_mode", "abc_compare"}, {"requested_count", 7}}, 5, 3}};
  for (const auto& row : counts) {
    r = request(row.workflow);
    r.n = row.n;
    c = plan(r);
    EXPECT_EQ(c.requested_count, row.count) << row.workflow;
    EXPECT_EQ(static_cast<std::int64_t>(c.variant_contracts.size()), row.count);
  }

  // Leftovers of a comparison do not switch one on: without variant_mode the batch stays in count
  // mode and the strategy and role are dropped. A batch id sent by the caller is used in place of
  // a generated one, turned from a number into text.
  r = request({{"abc_strategy", {{"a", 1}}}, {"abc_role", "B"}, {"abc_delta", "x"}, {"batch_id", 77}});
  c = plan(r);
  EXPECT_EQ(c.variant_mode, "count");
  EXPECT_FALSE(c.base_workflow_params.contains("abc_strategy"));
  EXPECT_FALSE(c.base_workflow_params.contains("abc_role"));
  EXPECT_EQ(c.base_workflow_params["abc_compare_active"], false);
  EXPECT_EQ(c.batch_id, "77");

  r = request();
  for (const char* url : {"/assets/input/a.png", "", "/assets/input/b.png", "/assets/input/c.png"}) {
    models::AIReference ref;
    ref.url = url;
    r.reference_images.push_back(ref);
  }
  // The role is trimmed and compared without regard to case. Index 2 is the place in the request,
  // where the blank entry still counts.
  r.reference_images[2].role = " MASK ";
  c = plan(r);
  EXPECT_EQ(c.refs.size(), 3u);  // the one without a URL is gone everywhere
  // Both indexes are optional and point into image_refs, the list without the blank entry, not
  // into the request. The base is the first image that is not the mask.
  ASSERT_TRUE(c.mask_index && c.base_index);
  EXPECT_EQ(c.image_refs[*c.mask_index]["url"], "/assets/input/b.png");
  EXPECT_EQ(c.image_refs[*c.base_index]["url"], "/assets/input/a.png");
  r.reference_images[2].role = "";
  // With no role set, "mask" in the file name is enough. The first image is now the mask, so the
  // base moves on to the second.
  r.reference_images[0].name = "Base_MASK.PNG";
  c = plan(r);
  EXPECT_EQ(c.image_refs[*c.mask_index]["url"], "/assets/input/a.png");
  EXPECT_EQ(c.image_refs[*c.base_index]["url"], "/assets/input/b.png");
}

// ---- One slot ----------------------------------------------------------------------------------

struct SlotCase : ::testing::Test {
  // services is built from s and holds pointers into it, so s has to be declared first.
  Scripted s;
  OnlineImageServices services = s.services();
  models::OnlineImageRequest r = request({{"aspect_ratio", "16:9"}});
  // Scripts for the three checks, read by call number and not by image. A check called past the
  // end of its list gives its good result, so an empty script accepts everything.
  std::vector<bool> aspect_ok, receipt_fail;
  std::vector<std::string> detector;  // "passed", "failed", "throw"
  int aspect_calls = 0, receipt_calls = 0, detector_calls = 0;

  void SetUp() override {
    r.size = "1024x576";
    // The reported size is the same whether the check passes or not; it matters where a failed
    // ratio puts it into the reason.
    services.slot_check = [this](const Json&, std::string_view) {
      const bool ok = aspect_calls < static_cast<int>(aspect_ok.size()) ? aspect_ok[aspect_calls] : true;
      ++aspect_calls;
      return SlotCheck{ok, "1024x1024"};
    };
    // An empty result means the receipt has nothing to object to; a failed record asks for another
    // image.
    services.receipt = [this](const Json&) -> std::optional<Json> {
      const bool fail = receipt_calls < static_cast<int>(receipt_fail.size()) && receipt_fail[receipt_calls];
      ++receipt_calls;
      if (!fail) return std::nullopt;
      return Json{{"status", "failed"}, {"reason", "two sofas"}};
    };
    // The probe file must exist while the detector looks at it and must lie in the batch's temp
    // dir. probes_left() checks afterwards that it has been removed.
    services.detector = [this](const fs::path& png) -> Json {
      EXPECT_TRUE(fs::exists(png));
      EXPECT_EQ(png.parent_path(), s.dir.path());
      const std::string v = detector_calls < static_cast<int>(detector.size()) ? detector[detector_calls] : "passed";
      ++detector_calls;
      if (v == "throw") throw std::runtime_error("detector broke");
      if (v == "failed") return Json{{"status", "failed"}, {"flag", ""}, {"reason", "columns=2"}};
      return Json{{"status", v}, {"flag", ""}, {"reason", ""}};
    };
  }
  // Plans afresh and runs the first slot on the calling thread, with no batch around it. The call
  // counters are not reset, so a second run() in the same test reads on in the scripts.
  Json run(std::int64_t qa_retry = 0) {
    BatchContext c = plan_online_image_batch(services, r);
    return generate_one(services, c, c.variant_contracts[0], qa_retry);
  }
  bool probes_left() const { return !fs::is_empty(s.dir.path()); }
};

// The first wrong ratio costs one new generation, the second is accepted: two calls, retry_count 1
// and a failed record. The empty entry in saves is the expected ratio handed to the save, since
// demanding 16:9 there would reject the image just accepted.
TEST_F(SlotCase, AspectTwiceSavesWithoutTheFinalCheck) {
  aspect_ok = {false, false};
  const Json out = run();
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(s.saves, (std::vector<std::string>{""}));
  EXPECT_EQ(out["aspect_ratio_qa"], Json::parse(R"({"status": "failed", "flag": "ASPECT_RATIO_INCONSISTENT",
      "reason": "requested 16:9, actual 1024x1024", "retry_count": 1})"));
  EXPECT_EQ(out["spec"]["aspect_ratio"], "16:9");
  EXPECT_EQ(s.slot_params[0]["variant_qa_retry"], 0);
  EXPECT_EQ(s.slot_params[0]["result_count"], 1);
}

TEST_F(SlotCase, TheAspectRecordDescribesTheReturnedImage) {
  // Ratio fails twice, then the receipt asks again and the third image has the right ratio.
  aspect_ok = {false, false, true};
  receipt_fail = {true, false};
  const Json out = run();
  EXPECT_EQ(s.calls, 3);
  // The two earlier misses belong to images that were thrown away, so the record must not say
  // failed for the third.
  EXPECT_EQ(out["aspect_ratio_qa"]["status"], "unverified");
  EXPECT_EQ(s.saves, (std::vector<std::string>{""}));  // still saved without the final check
}

TEST_F(SlotCase, AtMostFourGenerations) {
  // Ratio, receipt and detector each ask once more; the fourth image is kept.
  aspect_ok = {false, false, false, false};
  receipt_fail = {true};
  detector = {"failed", "failed"};
  const Json out = run();
  EXPECT_EQ(s.calls, 4);
  EXPECT_EQ(s.saves, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(out["single_subject_qa"], Json::parse(R"({"status": "unverified", "flag": "", "reason": "", "retry_count": 1})"));
  EXPECT_EQ(out["aspect_ratio_qa"]["retry_count"], 1);
  EXPECT_EQ(out["multi_concept_qa"], Json::parse(R"({"status": "failed", "flag": "MULTI_CONCEPT_IN_SINGLE_IMAGE",
      "reason": "columns=2", "retry_count": 1})"));
  EXPECT_FALSE(probes_left());
}

TEST_F(SlotCase, ReceiptTwiceSkipsTheDetector) {
  // The receipt rejects the first image and its replacement. The second is kept as failed, and the
  // detector is not asked about an image already known to be bad, so its record stays unverified
  // with no retry. The signature is still taken, as the duplicate check needs one.
  receipt_fail = {true, true};
  const Json out = run();
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(detector_calls, 0);
  EXPECT_EQ(out["single_subject_qa"], Json::parse(R"({"status": "failed", "flag": "MULTI_CONCEPT_IN_SINGLE_IMAGE",
      "reason": "two sofas", "retry_count": 1})"));
  EXPECT_EQ(out["multi_concept_qa"], Json::parse(R"({"status": "unverified", "flag": "", "reason": "", "retry_count": 0})"));
  EXPECT_TRUE(out["signature"].is_array());
}

TEST_F(SlotCase, DetectorRejectThenAccept) {
  detector = {"failed", "passed"};
  const Json out = run();
  EXPECT_EQ(s.calls, 2);
  // The detector judges an image after it has been saved, so the rejected one has used up MV-1 and
  // the slot returns MV-2.
  EXPECT_EQ(s.saves.size(), 2u);
  EXPECT_EQ(out["url"], "/assets/output/MV-2.png");
  EXPECT_EQ(out["multi_concept_qa"], Json::parse(R"({"status": "passed", "flag": "", "reason": "", "retry_count": 1})"));
  EXPECT_EQ(out["single_subject_qa"]["status"], "unverified");
  EXPECT_EQ(out["category_qa"], Json::parse(R"({"locked_product_category": "OTHER",
      "reported_product_category": "OTHER", "status": "unverified", "retry_count": 0})"));
  EXPECT_FALSE(probes_left());
}

TEST_F(SlotCase, UndecodableBytesAndThrowingDetectorAreUnverified) {
  // These bytes do not decode, so there is no probe for the detector and no signature. That is no
  // ground for a new generation: one call is made and the image is kept.
  s.answer = [](int, const SlotGeneration&) { return ImageAnswer{b64_image("<html>not a picture</html>"), Json()}; };
  Json out = run();
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(detector_calls, 0);
  EXPECT_EQ(out["multi_concept_qa"]["status"], "unverified");
  EXPECT_TRUE(out["signature"].is_null());

  s.answer = [](int call, const SlotGeneration&) { return ImageAnswer{b64_image(distinct_png(call)), Json()}; };
  // A detector that throws counts as no verdict: the slot neither fails nor generates again, and
  // the probe is removed on this path too.
  detector = {"throw"};
  out = run();
  EXPECT_EQ(detector_calls, 1);
  EXPECT_EQ(out["multi_concept_qa"], Json::parse(R"({"status": "unverified", "flag": "", "reason": "", "retry_count": 0})"));
  EXPECT_FALSE(probes_left());
}

TEST_F(SlotCase, UrlImagesSkipDetectorAndSignature) {
  s.answer = [](int, const SlotGeneration&) {
    return ImageAnswer{Json{{"type", "url"}, {"value", "https://img/x.png"}}, Json()};
  };
  const Json out = run();
  EXPECT_EQ(detector_calls, 0);
  EXPECT_TRUE(out["signature"].is_null());
  // The ratio check passed, so the save gets the frozen ratio for its final check, unlike the runs
  // that gave up on the ratio and pass an empty one.
  EXPECT_EQ(s.saves, (std::vector<std::string>{"16:9"}));
}

TEST_F(SlotCase, RetryRebuildsTheContractAndLockedCategory) {
  r.workflow_params["locked_product_category"] = "SOFA";
  // Same request and same slot; the retry number alone differs, and it has to lead to another
  // variation seed, or the new attempt would ask for the same picture again.
  const Json first = run(0);
  const Json again = run(1);
  EXPECT_EQ(s.slot_params[1]["variant_qa_retry"], 1);
  EXPECT_NE(first["spec"]["variation_seed"], again["spec"]["variation_seed"]);
  EXPECT_EQ(again["category_qa"]["locked_product_category"], "SOFA");
  // Walks the spec in the order it is stored, to pin that aspect_ratio is its last key.
  const auto& keys = again["spec"].items();
  std::vector<std::string> names;
  for (const auto& kv : keys) names.push_back(kv.key());
  EXPECT_EQ(names.back(), "aspect_ratio");
}

// ---- The batch ---------------------------------------------------------------------------------

TEST(OnlineImageBatch, RecordKeysHistoryAndBroadcast) {
  Scripted s;
  auto r = request({{"design_direction_context", {{"style", "wabi"}}}});
  r.n = 2;
  // Two distinct pictures, so the diversity check runs and reports, but finds nothing to generate
  // again.
  const Json out = build_online_image_result(s.services(), r);
  std::vector<std::string> keys;
  for (const auto& kv : out.items()) keys.push_back(kv.key());
  // Comparing the lists pins the order of the keys as well as the set, so a key added to the
  // record has to be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt", "images", "timestamp", "type", "model", "provider_id",
                                            "provider_name", "task_id", "request_id", "params", "raw_usage",
                                            "variant_mode", "requested_count", "abc_compare_active", "aspect_ratio",
                                            "requested_aspect_ratio", "batch_id", "variant_metadata", "diversity_qa",
                                            "design_direction_context"}));
  EXPECT_EQ(out["images"].size(), 2u);
  EXPECT_EQ(out["params"]["n"], 2);
  EXPECT_EQ(out["params"]["aspect_ratio_contract"], "USER_ASPECT_RATIO_HARD_OVERRIDE_V1");
  EXPECT_EQ(out["provider_name"], "gw");
  EXPECT_EQ(out["request_id"], "req-1");
  // The scripted raw answer holds an id but no task id, which leaves a null under a key that is
  // still there.
  EXPECT_TRUE(out["task_id"].is_null());
  ASSERT_EQ(s.history.size(), 1u);
  // History and caller get the same record, and it is broadcast once.
  EXPECT_EQ(s.history[0], out);
  EXPECT_EQ(s.broadcasts.size(), 1u);
  EXPECT_EQ(s.event_names(), (std::vector<std::string>{"DIVERSITY_CHECK_STARTED", "DIVERSITY_PAIRWISE_SCORES",
                                                       "DIVERSITY_CHECK_SUMMARY"}));
}

TEST(OnlineImageBatch, OnlyTheFailedCheckListsAppear) {
  Scripted s;
  auto services = s.services();
  std::atomic<int> n{0};
  // The slot number travels from the answer into the raw JSON, as the receipt sees nothing else.
  // Slot 3 is refused every time, so its one retry cannot save it and the record ends as failed.
  services.receipt = [&](const Json& raw) -> std::optional<Json> {
    if (raw.value("slot", 0) != 3) return std::nullopt;
    ++n;
    return Json{{"status", "failed"}, {"reason", "r"}};
  };
  s.answer = [](int call, const SlotGeneration& g) {
    return ImageAnswer{b64_image(distinct_png(call)), Json{{"slot", g.workflow_params["variant_index"]}}};
  };
  auto r = request();
  r.n = 4;
  const Json out = build_online_image_result(services, r);
  ASSERT_TRUE(out.contains("single_subject_qa"));
  // One failed slot brings in the list for all four, so positions still match the slots:
  // variant_index counts from 1 and slot 3 is entry 2. A check that failed nowhere adds no key.
  EXPECT_EQ(out["single_subject_qa"].size(), 4u);
  EXPECT_EQ(out["single_subject_qa"][2]["status"], "failed");
  EXPECT_FALSE(out.contains("multi_concept_qa"));
  EXPECT_FALSE(out.contains("aspect_ratio_qa"));
  EXPECT_FALSE(out.contains("category_lock_qa"));
}

TEST(OnlineImageBatch, NearDuplicatesAreGeneratedAgainInTurn) {
  Scripted s;
  // Slots 1, 2 and 4 come back as the same picture at first; every later call is distinct.
  s.answer = [](int call, const SlotGeneration& g) {
    const auto slot = g.workflow_params["variant_index"].get<int>();
    // Counted by call, so calls 1 to 4 give the shared picture to every slot but 3, and the new
    // generations, calls 5 and 6, draw seeds 15 and 16.
    const bool same = call <= 4 && slot != 3;
    return ImageAnswer{b64_image(same ? png(32, 32, {1}) : distinct_png(call + 10)), Json::object()};
  };
  auto r = request();
  r.n = 4;
  const Json out = build_online_image_result(s.services(), r);
  EXPECT_EQ(s.calls, 6);
  EXPECT_EQ(s.event_names(),
            (std::vector<std::string>{"DIVERSITY_CHECK_STARTED", "DIVERSITY_PAIRWISE_SCORES",
                                      "DIVERSITY_DUPLICATE_CANDIDATE_DETECTED", "DIVERSITY_VARIANT_REGENERATED",
                                      "DIVERSITY_VARIANT_REGENERATED", "DIVERSITY_CHECK_SUMMARY"}));
  // Slot 1 is the first of the three look-alikes and is kept; the later ones are replaced.
  EXPECT_EQ(s.events[2].second["duplicate_variant_indexes"], Json::parse("[2, 4]"));
  EXPECT_EQ(s.events[3].second["variant_index"], 2);
  EXPECT_EQ(s.events[4].second["variant_index"], 4);
  EXPECT_EQ(s.events.back().second, Json::parse(R"({"generation_session_id": "batch-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "accepted_variant_count": 4, "regenerated_variant_count": 2, "final_diversity_pass": true})"));
  EXPECT_EQ(s.events[0].second["variant_mode"], "controlled_diversity");
  EXPECT_EQ(out["diversity_qa"]["status"], "passed");
  // Four saves came before it, so slot 2's new picture is the fifth. This holds because the
  // duplicates are generated one after another, slot 2 before slot 4.
  EXPECT_EQ(out["images"][1], "/assets/output/MV-5.png");
  EXPECT_EQ(out["variant_metadata"][1]["variant_index"], 2);
}

TEST(OnlineImageBatch, ComparisonBatchesRegenerateNothing) {
  Scripted s;
  s.answer = [](int, const SlotGeneration&) { return ImageAnswer{b64_image(png(32, 32, {9})), Json::object()}; };
  const Json out = build_online_image_result(s.services(), request({{"variant_mode", "abc_compare"}}));
  // Three identical pictures, three calls. A comparison is still judged, hence retry_required in
  // the record, but it acts on nothing and sends no trace events.
  EXPECT_EQ(s.calls, 3);
  EXPECT_TRUE(s.events.empty());
  EXPECT_EQ(out["diversity_qa"]["status"], "retry_required");
  EXPECT_EQ(out["abc_compare_active"], true);
}

// Returns a copy of the Error that call threw. When nothing is thrown it records a test failure
// and returns an empty Error, so the caller's own comparisons still run; another exception type
// passes through.
Error error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error(0, "");
}

TEST(OnlineImageBatch, FailuresAsTheUserSeesThem) {
  Scripted s;
  const auto r = request();
  // Longer than the 300 characters a detail may quote, so the cut shows: 400 go in, 300 come out
  // after the prefix.
  const std::string long_body(400, 'x');
  s.answer = [&](int, const SlotGeneration&) -> ImageAnswer {
    throw http::ClientError(http::ClientError::Kind::Status, "http://gw/v1", "503", 503, long_body);
  };
  Error e = error_of([&] { build_online_image_result(s.services(), r); });
  EXPECT_EQ(e.status(), 503);
  EXPECT_EQ(e.detail(), "上游生图接口错误：" + std::string(300, 'x'));
  EXPECT_EQ(s.net_errors.back(), "生图 HTTP状态错误 provider=gw model=flux size=1024x1024");

  s.answer = [](int, const SlotGeneration&) -> ImageAnswer {
    // There is no upstream status to pass on when the connection itself fails, so the user gets
    // 502, where the answered error before kept its 503.
    throw http::ClientError(http::ClientError::Kind::Refused, "http://gw/v1", "connection refused");
  };
  e = error_of([&] { build_online_image_result(s.services(), r); });
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(e.detail(), "请求上游生图接口失败：connection refused");

  s.answer = [](int, const SlotGeneration&) -> ImageAnswer { throw jimeng::JimengPendingError("sub-1"); };
  // A pending job is not a failure to be reworded: the exception leaves the batch with its type
  // unchanged.
  EXPECT_THROW(build_online_image_result(s.services(), r), jimeng::JimengPendingError);

  // These services are built before the answer is replaced below. That works because generate
  // looks up answer at each call and does not keep a copy.
  auto services = s.services();
  // An empty URL from the save means that there is no image, which turns into a 502 quoting the
  // raw answer.
  services.save = [](Json&, const ImageSaveOptions&) { return std::string(); };
  s.answer = [](int, const SlotGeneration&) {
    return ImageAnswer{b64_image(png(8, 8)), Json{{"msg", "没有图片"}, {"pad", std::string(900, 'p')}}};
  };
  e = error_of([&] { build_online_image_result(services, r); });
  EXPECT_EQ(e.status(), 502);
  const std::string detail = e.detail().get<std::string>();
  EXPECT_TRUE(detail.starts_with("gw 没有返回图片：{\"msg\": \"没有图片\", \"pad\": \"ppp")) << detail;
  // The cut counts code points and not bytes, so the Chinese text is not split inside a character.
  // The 300 apply to the dumped JSON, without the prefix.
  EXPECT_EQ(detail, "gw 没有返回图片：" + text::cp_cut(json::dump(Json{{"msg", "没有图片"}, {"pad", std::string(900, 'p')}}), 300));
  // Covers all the failures above, since they share one Scripted: none of them left a record or a
  // broadcast.
  EXPECT_TRUE(s.history.empty());
  EXPECT_TRUE(s.broadcasts.empty());
}

// Every slot runs somewhere: on the thread its job was given, or, when no thread took the job or a
// stop dropped it unrun, on the batch's own thread.
TEST(OnlineImageBatch, EverySlotRunsWhereverItsJobGoes) {
  enum class Jobs { Refused, DroppedUnrun, Threads };
  for (const Jobs mode : {Jobs::Refused, Jobs::DroppedUnrun, Jobs::Threads}) {
    Scripted s;
    auto services = s.services();
    std::mutex m;
    std::vector<std::function<void()>> held;
    std::vector<std::thread> threads;
    // False tells the batch that nobody took the job. True says no more than that it was accepted,
    // so the dropping mode answers true, holds the job and later destroys it unrun; the batch has
    // to notice that instead of waiting for ever.
    services.run_job = [&](std::function<void()> job) {
      std::lock_guard lock(m);
      if (mode == Jobs::Refused) return false;
      if (mode == Jobs::Threads) threads.emplace_back(std::move(job));
      if (mode == Jobs::DroppedUnrun) held.push_back(std::move(job));
      return true;
    };
    // A stop that drops the queued jobs, from another thread while the batch waits.
    std::thread dropper([&] {
      if (mode != Jobs::DroppedUnrun) return;
      for (;;) {
        {
          std::lock_guard lock(m);
          // The 3 must match r.n below: with fewer slots this loop would not end, and clearing too
          // early would leave later jobs held.
          if (held.size() == 3) break;
        }
        std::this_thread::yield();
      }
      std::lock_guard lock(m);
      held.clear();
    });
    auto r = request();
    r.n = 3;
    const Json out = build_online_image_result(services, r);
    EXPECT_EQ(out["images"].size(), 3u) << static_cast<int>(mode);
    EXPECT_EQ(s.calls, 3) << static_cast<int>(mode);
    dropper.join();
    // A joinable std::thread that is destroyed ends the program, and the jobs use objects of this
    // round, so the join comes before they go out of scope.
    for (auto& t : threads) t.join();
  }
}

// The batch fails at its first failed slot; the slots still running end on their own, and the
// place that admitted the batch stays taken until the last of them has ended.
TEST(OnlineImageBatch, SlotsOutlivingAFailedBatchEndSafelyAndKeepItsPlace) {
  Scripted s;
  auto services = s.services();
  auto admitted = std::make_shared<int>(0);
  // The weak pointer watches the place without holding it: it expires when the last copy inside
  // the batch or its slots is gone.
  const std::weak_ptr<int> place_taken = admitted;
  services.place = http::WorkPlace(std::move(admitted));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;  // slots inside the provider call
  std::vector<std::thread> threads;
  services.run_job = [&](std::function<void()> job) {
    threads.emplace_back(std::move(job));
    return true;
  };
  s.answer = [&](int, const SlotGeneration& g) -> ImageAnswer {
    std::unique_lock lock(m);
    // Slot 1 holds back its failure until both others are inside the provider call. Without that
    // the batch could fail before they had started, and nothing would be left to outlive it.
    if (g.workflow_params["variant_index"] == 1) {
      cv.wait(lock, [&] { return waiting == 2; });  // fails once the other two are running
      throw Error(504, "上游超时 task_id=abc");
    }
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ImageAnswer{b64_image(png(8, 8)), Json::object()};
  };
  auto discarded = std::make_shared<std::vector<std::string>>();
  // The list is shared by value, so a slot's copy of this callback keeps it alive. m is captured
  // by reference and has to last until the threads are joined.
  services.discard = [discarded, &m](std::string_view url) {
    std::lock_guard lock(m);
    discarded->emplace_back(url);
  };
  auto r = request();
  r.n = 3;
  const Error e = error_of([&] { build_online_image_result(services, r); });
  EXPECT_EQ(e.status(), 504);
  // Drops the caller's copy of everything, the place included. If the place is still taken after
  // this, the running slots are what holds it.
  services = {};  // the batch's caller has answered and let go
  EXPECT_FALSE(place_taken.expired());  // two slots still run
  {
    // release is set under the mutex the slots wait with, so none of them can miss the change
    // between testing it and going to sleep.
    std::lock_guard lock(m);
    EXPECT_TRUE(discarded->empty());
    release = true;
  }
  cv.notify_all();
  // Only after the joins may the list be read without the lock and the place be expected to be
  // free.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(place_taken.expired());
  EXPECT_TRUE(s.history.empty());
  // What the two slots saved after the failure went as they saved it.
  std::sort(discarded->begin(), discarded->end());
  // Slot 1 saved nothing, so the names are the first two saves. Which slot finishes first is open,
  // hence the sort before.
  EXPECT_EQ(*discarded, (std::vector<std::string>{"/assets/output/MV-1.png", "/assets/output/MV-2.png"}));
}

// A batch that fails removes every picture its saves stored, whatever failed after them; a batch
// that is recorded removes none, and a local picture an answer named is never the batch's.
TEST(OnlineImageBatch, AFailedBatchRemovesEveryPictureItsSavesStored) {
  const std::string same = distinct_png(1);
  const struct {
    const char* name;
    std::int64_t n;
    std::function<ImageAnswer(int call, const SlotGeneration&)> answer;
    bool history_fails;
    // The URLs expected to be discarded, compared in order.
    std::vector<std::string> discarded;
  } rows[] = {
      {"a later slot fails", 3,
       [](int call, const SlotGeneration&) -> ImageAnswer {
         if (call == 3) throw Error(502, "bad answer");
         return {b64_image(distinct_png(call)), Json::object()};
       },
       false, {"/assets/output/MV-1.png", "/assets/output/MV-2.png"}},
      {"the history cannot be written", 2,
       [](int call, const SlotGeneration&) { return ImageAnswer{b64_image(distinct_png(call)), Json::object()}; },
       true, {"/assets/output/MV-1.png", "/assets/output/MV-2.png"}},
      {"a near-duplicate's new generation fails", 2,
       [same](int call, const SlotGeneration&) -> ImageAnswer {
         // Calls 1 and 2 store the same picture and the second is found to be a duplicate; its new
         // generation is call 3. Both stored pictures go, including the one that was to be
         // replaced.
         if (call == 3) throw Error(502, "bad answer");
         return {b64_image(same), Json::object()};
       },
       false, {"/assets/output/MV-1.png", "/assets/output/MV-2.png"}},
      {"a local picture named, then a slot fails", 2,
       [](int call, const SlotGeneration&) -> ImageAnswer {
         // Slot 1 has already been answered with a local path when this fails. Nothing was stored
         // for it, so nothing may be removed.
         if (call == 2) throw Error(502, "bad answer");
         return {Json{{"type", "url"}, {"value", "/assets/output/kept.png"}}, Json::object()};
       },
       false, {}},
      {"the batch is recorded", 2,
       [](int call, const SlotGeneration&) { return ImageAnswer{b64_image(distinct_png(call)), Json::object()}; },
       false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted s;
    s.answer = row.answer;
    auto services = s.services();
    services.run_job = {};  // slots one after another: a fixed order of saves
    // Copied before services.save is replaced; a wrapper that looked up services.save at call time
    // would call itself.
    const auto scripted_save = services.save;
    services.save = [scripted_save](Json& image, const ImageSaveOptions& o) -> std::string {
      // Returns the path the answer named, without counting a save, as for a picture that already
      // lies in the output folder.
      if (image["value"] == "/assets/output/kept.png") return "/assets/output/kept.png";
      return scripted_save(image, o);
    };
    // Fails after all slots have been saved, so every one of their pictures has to be taken back.
    if (row.history_fails) services.save_history = [](Json&) { throw Error(507, "磁盘空间不足，无法保存"); };
    std::vector<std::string> discarded;
    services.discard = [&](std::string_view url) { discarded.emplace_back(url); };
    auto r = request();
    r.n = row.n;
    // Four of the five rows end in an Error. Which one does not matter here; the row is judged by
    // what was discarded and broadcast.
    try {
      build_online_image_result(services, r);
    } catch (const Error&) {
    }
    EXPECT_EQ(discarded, row.discarded);
    // The expectation hangs on the row's name, so renaming that row means changing the text here.
    // A record that could not be written is not broadcast either.
    EXPECT_EQ(s.broadcasts.size(), std::string_view(row.name) == "the batch is recorded" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace morvat::generation
