// Visual-fidelity engines, routing, sizes and the fidelity guard.
#include "skills/visual_fidelity.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/regex.hpp"
#include "media/image.hpp"
#include "support/temp_dir.hpp"

namespace morvat::skills {
namespace {

// The code and message of the VisualFidelityError `fn` throws ("" when it throws none).
template <class Fn>
std::string refusal(Fn fn) {
  // Exceptions of other types are not caught, so a decoding error cannot pass for a refusal; it
  // escapes and fails the test.
  try {
    fn();
  } catch (const VisualFidelityError& e) {
    // what() has to carry the bare message, without the code, which callers read separately.
    EXPECT_STREQ(e.what(), e.message().c_str());
    return e.code() + ": " + e.message();
  }
  // An empty result is unambiguous, because a refusal contains at least ": ".
  return "";
}

// An RGB picture with texture (so its edge strength is well above 1): a diagonal colour ramp
// crossed by a checker of 4-pixel squares.
media::Image textured(int width, int height) {
  media::Image image = media::make_image("RGB", width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixels lie row by row, three bytes each. The cast comes before the multiplication so that
      // the offset is computed in size_t and not in int.
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      // Integer division groups the pixels in fours; the parity of the column and row of squares
      // then gives 0 or 60.
      const int checker = ((x / 4 + y / 4) % 2) * 60;
      // The largest sum is 40 + 60 + 99 = 199, and blue reaches 30 + 60 + 79 = 169, so no channel
      // wraps round and creates false edges.
      p[0] = static_cast<std::uint8_t>(40 + checker + x % 100);
      p[1] = static_cast<std::uint8_t>(90 + checker);
      p[2] = static_cast<std::uint8_t>(30 + checker + y % 80);
    }
  }
  return image;
}

// A JPEG whose EXIF block asks for `orientation` (placed right after the start marker).
std::string jpeg_with_orientation(const media::Image& image, int orientation) {
  const std::string jpeg = media::encode_jpeg(image);
  // The length 24 is explicit because the literal contains zero bytes; without it the string would
  // end after "Exif".
  std::string exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  // The orientation goes into the first of eight bytes that complete the block; the other seven
  // are zero.
  exif += {static_cast<char>(orientation), 0, 0, 0, 0, 0, 0, 0};
  // A JPEG segment length counts its own two bytes but not the marker: 24 + 8 + 2 = 34, written
  // high byte first as 0 and 34.
  const std::size_t length = exif.size() + 2;
  std::string segment = {'\xff', '\xe1', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  // The start marker takes the first two bytes, so the new segment goes between it and the rest of
  // the encoded picture.
  return jpeg.substr(0, 2) + segment + exif + jpeg.substr(2);
}

TEST(VisualFidelity, Normalisers) {
  // Skill names are trimmed and uppercased, but just the two full names are accepted; "upscale" is
  // refused, and so are null, empty text and 0.
  EXPECT_EQ(normalize_skill(" true_upscale "), "TRUE_UPSCALE");
  EXPECT_EQ(normalize_skill("smart_restore"), "SMART_RESTORE");
  for (const Json& bad : {Json(), Json(""), Json("upscale"), Json(0)}) {
    EXPECT_EQ(refusal([&] { normalize_skill(bad); }), "SKILL_UNSUPPORTED: 不支持的视觉保真技能。") << bad.dump();
  }

  // An absent target depends on the skill: 5.5K for upscaling and 4K for restoring. Given text is
  // trimmed and matched without regard to case.
  EXPECT_EQ(normalize_target_resolution(nullptr, TRUE_UPSCALE), "5.5K");
  EXPECT_EQ(normalize_target_resolution("", SMART_RESTORE), "4K");
  EXPECT_EQ(normalize_target_resolution(" 5.5k ", SMART_RESTORE), "5.5K");
  EXPECT_EQ(normalize_target_resolution("8k", TRUE_UPSCALE), "8K");
  EXPECT_EQ(normalize_target_resolution(nullptr, "true_upscale"), "4K");  // the skill is compared as given
  const std::string invalid = "TARGET_RESOLUTION_INVALID: 目标分辨率仅支持 2K、4K、5.5K 或 8K。";
  // An unknown size gets the same refusal for both skills. A known size that the skill cannot
  // deliver, 8K for restoring, has a code of its own, so callers can tell a bad value from an
  // unavailable one.
  EXPECT_EQ(refusal([] { normalize_target_resolution("3K", TRUE_UPSCALE); }), invalid);
  EXPECT_EQ(refusal([] { normalize_target_resolution("3K", SMART_RESTORE); }), invalid);
  EXPECT_EQ(refusal([] { normalize_target_resolution("8K", SMART_RESTORE); }),
            "TARGET_RESOLUTION_UNAVAILABLE: 智能修复的 8K 输出尚未通过引擎验证。");

  EXPECT_EQ(normalize_provider_mode(nullptr), "CLOUD");
  // False is treated like an absent mode and gives the default CLOUD; unknown text such as "edge"
  // is refused instead.
  EXPECT_EQ(normalize_provider_mode(false), "CLOUD");
  EXPECT_EQ(normalize_provider_mode(" local "), "LOCAL");
  EXPECT_EQ(refusal([] { normalize_provider_mode("edge"); }),
            "PROVIDER_MODE_UNSUPPORTED: 不支持的视觉保真 Provider 模式。");
}

TEST(VisualFidelity, RoutingOutcomes) {
  const std::string forbidden = "PROVIDER_MODE_FORBIDDEN: 本地或私有视觉保真 Provider 仅可用于内部模式。";
  // Two different reasons share the code PROVIDER_NOT_READY, so the cases compare the message too.
  const std::string no_skill = "PROVIDER_NOT_READY: 当前视觉保真 Provider 不支持该技能。";
  const std::string not_ready = "PROVIDER_NOT_READY: 当前视觉保真 Provider 尚未就绪。";
  struct Case {
    const char* mode;
    bool internal;
    std::string_view skill;
    const char* target;
    std::string outcome;  // a provider id, or the refusal
  };
  const Case cases[] = {
      {"CLOUD", false, TRUE_UPSCALE, "8K", "CLOUD_VISUAL_FIDELITY"},
      {"cloud", true, SMART_RESTORE, "2K", "CLOUD_VISUAL_FIDELITY"},
      {"LOCAL", false, TRUE_UPSCALE, "2K", forbidden},
      {"LOCAL", true, TRUE_UPSCALE, "2K", "LOCAL_SR_PROVIDER"},
      {"LOCAL", true, TRUE_UPSCALE, "4K", "LOCAL_SR_PROVIDER"},
      {"LOCAL", true, TRUE_UPSCALE, "5.5K", "PROVIDER_LIMIT: 5.5K 输出尚未通过当前 Provider 验证。"},
      {"LOCAL", true, TRUE_UPSCALE, "8K", "PROVIDER_LIMIT: 8K 输出尚未通过当前 Provider 验证。"},
      {"LOCAL", true, SMART_RESTORE, "2K", no_skill},
      {"PRIVATE", false, TRUE_UPSCALE, "2K", forbidden},
      {"PRIVATE", true, SMART_RESTORE, "2K", not_ready},
      {"PRIVATE", true, TRUE_UPSCALE, "8K", not_ready},
      {"CLOUD", false, "true_upscale", "2K", no_skill},
      {"CLOUD", false, TRUE_UPSCALE, "3K", "TARGET_RESOLUTION_INVALID: 目标分辨率仅支持 2K、4K、5.5K 或 8K。"},
  };
  // The cases also fix which refusal wins. Outside internal mode LOCAL and PRIVATE are forbidden
  // even for a supported skill and size. The local provider refuses restoring for the skill, and
  // PRIVATE reports that it is not ready, not a limit, at 8K.
  for (const Case& c : cases) {
    // The first call looks for a refusal; when there is none, a second call fetches the provider,
    // since the helper discards what the lambda returns.
    std::string got = refusal([&] { provider_for(c.skill, c.target, c.mode, c.internal); });
    if (got.empty()) got = provider_for(c.skill, c.target, c.mode, c.internal).provider_id();
    EXPECT_EQ(got, c.outcome) << c.mode << " " << c.internal << " " << c.skill << " " << c.target;
  }
  // A local upscale that leaves the target to its default is refused by the limit.
  const std::string target = normalize_target_resolution(nullptr, TRUE_UPSCALE);
  EXPECT_NE(refusal([&] { provider_for(TRUE_UPSCALE, target, "LOCAL", true); }).find("PROVIDER_LIMIT: 5.5K "),
            std::string::npos);

  // The router's own record, every time.
  const VisualFidelityProvider& local = provider_for(TRUE_UPSCALE, "4K", "LOCAL", true);
  // Addresses are compared, not values: repeated calls, another accepted size and a lowercase mode
  // lead to the same object and make no new one.
  EXPECT_EQ(&local, &provider_for(TRUE_UPSCALE, "2K", "local", true));
  EXPECT_EQ(&local, &VISUAL_FIDELITY_ROUTER.providers().at("LOCAL"));
  // An omitted mode and a null mode both lead to the cloud provider, whichever skill is asked for.
  EXPECT_EQ(&provider_for(TRUE_UPSCALE, "4K"), &provider_for(SMART_RESTORE, "2K", nullptr));
  EXPECT_EQ(local.route(), FidelityRoute::LocalComfyUI);
  EXPECT_EQ(local.workflow_json(), "morvat_local_upscale.json");
  EXPECT_EQ(local.provider_id(), LOCAL_SR_PROVIDER.provider_id());
  EXPECT_NE(local, LOCAL_SR_PROVIDER);  // same fields, another route
  EXPECT_EQ(provider_for(TRUE_UPSCALE, "4K").endpoint_path(), "/client/visual-fidelity");
}

TEST(VisualFidelity, Records) {
  // With four arguments the rest take their defaults: no endpoint, no workflow, a long edge of 0,
  // not ready and the plain route.
  VisualFidelityProvider plain("LOCAL", "X", "m", {"TRUE_UPSCALE"});
  EXPECT_EQ(plain.endpoint_path(), "");
  EXPECT_EQ(plain.workflow_json(), "");
  EXPECT_EQ(plain.max_long_edge(), 0);
  EXPECT_FALSE(plain.ready());
  EXPECT_EQ(plain.route(), FidelityRoute::Plain);

  VisualFidelityProvider local("LOCAL", "X", "m", {"TRUE_UPSCALE"}, "", "", 0, false, FidelityRoute::LocalComfyUI);
  // The records differ in route alone, so the route has to take part in equality.
  EXPECT_NE(plain, local);
  EXPECT_EQ(plain, VisualFidelityProvider(plain));
  // Equal records must also hash alike, or the set would keep the copy of plain as a third
  // element.
  std::unordered_set<VisualFidelityProvider> set = {plain, local, VisualFidelityProvider(plain)};
  EXPECT_EQ(set.size(), 2u);
  // Records can be copy-constructed but not reassigned, so a shared provider cannot be overwritten
  // in place. This is checked at compile time.
  static_assert(!std::is_copy_assignable_v<VisualFidelityProvider>);

  ASSERT_EQ(VISUAL_FIDELITY_PROVIDERS.size(), 2u);
  // The list holds references, so get() yields the global object itself and not a copy.
  EXPECT_EQ(&VISUAL_FIDELITY_PROVIDERS[0].get(), &LOCAL_SR_PROVIDER);
  EXPECT_EQ(VISUAL_FIDELITY_PROVIDERS[1].get().provider_id(), "LOCAL_RESTORATION_PROVIDER");
  EXPECT_FALSE(LOCAL_RESTORATION_PROVIDER.ready());

  // The request starts with the skill, followed by the caller's parameters in the order given; b
  // stays before a in the next check.
  EXPECT_EQ(plain.upscale({{"detail_level", "auto"}}).dump(), R"({"skill":"TRUE_UPSCALE","detail_level":"auto"})");
  EXPECT_EQ(plain.restore({{"b", 1}, {"a", 2}}).dump(), R"({"skill":"SMART_RESTORE","b":1,"a":2})");
  EXPECT_EQ(plain._request("S").dump(), R"({"skill":"S"})");
  // The skill key is set by the method, so a caller who supplies it is refused instead of
  // overriding it or being ignored.
  EXPECT_THROW(plain.upscale({{"skill", "x"}}), std::invalid_argument);
}

TEST(VisualFidelity, Sizes) {
  struct Case {
    std::int64_t w, h;
    const char* target;
    std::int64_t tw, th;
  };
  const Case cases[] = {{1000, 500, "4K", 4096, 2048}, {8000, 6000, "2K", 2048, 1536}, {3, 4096, "2K", 2, 2048},
                        {5, 4096, "2K", 2, 2048},      {1, 4096, "2K", 1, 2048},      {500, 1000, "5.5K", 2752, 5504}};
  // The long edge becomes the target and the other side is scaled, with halves rounded to even: 3
  // x 2048 / 4096 = 1.5 and 5 x 2048 / 4096 = 2.5 both give 2. For width 1 the result 0.5 would
  // round to 0, so it is raised to 1. A larger source is scaled down: 8000 x 6000 gives 2048 x
  // 1536.
  for (const Case& c : cases) {
    EXPECT_EQ(target_dimensions(c.w, c.h, c.target), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h << " " << c.target;
  }
  EXPECT_EQ(refusal([] { target_dimensions(0, 10, "2K"); }), "SOURCE_IMAGE_INVALID: 无法读取输入图片尺寸。");
  EXPECT_EQ(refusal([] { target_dimensions(10, -1, "2K"); }), "SOURCE_IMAGE_INVALID: 无法读取输入图片尺寸。");
  // Here the target must match exactly, so "2k" is refused; it has to be normalised first. The
  // first 25 characters are the code without the message.
  EXPECT_EQ(refusal([] { target_dimensions(10, 10, "2k"); }).substr(0, 25), "TARGET_RESOLUTION_INVALID");

  test::TempDir dir;
  // Stored 40 x 20 with an orientation that displays it as 20 x 40: the stored size counts.
  auto photo = dir.write("turned.jpg", jpeg_with_orientation(textured(40, 20), 6));
  // Without this check the size test could pass merely because the orientation block was ignored.
  ASSERT_EQ(media::open(photo).orientation, 6);
  EXPECT_EQ(image_dimensions(photo), std::make_pair(40, 20));
  const std::string invalid = "SOURCE_IMAGE_INVALID: 输入文件不是可处理的图片。";
  for (const char* name : {"notes.txt", "missing.png"}) {
    // The comparison with std::string looks at the characters; two char pointers would compare
    // addresses. The second name is not written, so its file does not exist.
    auto path = name == std::string("notes.txt") ? dir.write(name, "just text") : dir / name;
    EXPECT_EQ(refusal([&] { image_dimensions(path); }), invalid) << name;
  }
  try {
    image_dimensions(dir / "notes.txt");
  } catch (const VisualFidelityError& e) {
    // The refusal hides the technical cause from its message but nests it; rethrowing proves that
    // it is an ImageError. The text file is left over from the loop above.
    EXPECT_THROW(std::rethrow_if_nested(e), media::ImageError);  // the cause travels along
  }
}

class FidelityGuard : public ::testing::Test {
 protected:
  // PNG is lossless, so the guard measures exactly the pixels made in the test. JPEG would add
  // drift of its own.
  std::filesystem::path save(const std::string& name, const media::Image& image) {
    return dir_.write(name, media::encode_png(image));
  }
  // Each test gets a new fixture and with it a new directory, so equal file names in different
  // tests do not collide.
  test::TempDir dir_;
};

TEST_F(FidelityGuard, IdenticalCopiesAndTargets) {
  const auto source = save("source.png", textured(320, 200));
  const auto copy = save("copy.png", textured(320, 200));
  const ImageStats stats = _image_stats(source);
  // Above 1 the floor in the edge ratio has no effect, so the source's own strength is the divisor
  // and an equal copy gives exactly 1.0.
  EXPECT_GT(stats.edge_strength, 1.0);
  EXPECT_GT(stats.saturation, 0.0);

  // No target is passed, so the long edge is reported as 0 and the target check holds. Equal sizes
  // also satisfy resolution_increased, which therefore means that neither side shrank.
  Json report = fidelity_guard(source, copy, TRUE_UPSCALE);
  EXPECT_EQ(report.dump(),
            R"({"approved":true,"semantic_review_required":true,"score":100.0,"checks":{"geometry_consistency":true,)"
            R"("composition_consistency":true,"color_drift":true,"saturation_drift":true,"white_balance_drift":true,)"
            R"("material_consistency":true,"lighting_drift":true,"edge_structure_drift":true,)"
            R"("resolution_increased":true,"target_resolution_reached":true,)"
            R"("object_add_remove":"PENDING_GOLDEN_SET_REVIEW"},"source_width":320,"source_height":200,)"
            R"("output_width":320,"output_height":200,"metrics":{"aspect_drift":0.0,"color_drift":0.0,)"
            R"("saturation_drift":0.0,"luminance_drift":0.0,"edge_ratio":1.0,"target_long_edge":0}})");
  EXPECT_EQ(fidelity_guard(source, copy, SMART_RESTORE)["approved"], true);

  Json eight = fidelity_guard(source, copy, TRUE_UPSCALE, "8K");
  // One of the ten true-or-false checks fails, since 320 is below 8192, and the score drops from
  // 100 to 90. The pending entry for added or removed objects is text and costs nothing.
  EXPECT_EQ(eight["score"], 90.0);
  EXPECT_EQ(eight["checks"]["target_resolution_reached"], false);
  EXPECT_EQ(eight["metrics"]["target_long_edge"], 8192);
  EXPECT_EQ(eight["approved"], false);
  // The same missed target blocks an upscale but not a restore, so approval cannot be read from
  // the score alone.
  EXPECT_EQ(fidelity_guard(source, copy, SMART_RESTORE, "8K")["approved"], true);
  EXPECT_EQ(fidelity_guard(source, copy, "true_upscale", "8K")["approved"], true);  // geometry only
  // A lowercase k is accepted as 8K, unlike the leading space below, which leaves the target
  // unset.
  EXPECT_EQ(fidelity_guard(source, copy, TRUE_UPSCALE, "8k")["metrics"]["target_long_edge"], 8192);

  Json blank = fidelity_guard(source, copy, TRUE_UPSCALE, " 4K");
  EXPECT_EQ(blank["metrics"]["target_long_edge"], 0);
  EXPECT_EQ(blank["checks"]["target_resolution_reached"], true);
}

TEST_F(FidelityGuard, GeometryColourAndSize) {
  const auto source = save("wide.png", textured(200, 100));
  // 1.97:1 -> aspect drift 0.015: both geometry checks fail, refused for either skill.
  const auto drifted = save("drifted.png", textured(197, 100));
  Json report = fidelity_guard(source, drifted, SMART_RESTORE);
  // The ratios are 1.97 and 2, and 0.03 / 2 gives 0.015.
  EXPECT_EQ(report["metrics"]["aspect_drift"], 0.015);
  EXPECT_EQ(report["checks"]["geometry_consistency"], false);
  EXPECT_EQ(report["checks"]["composition_consistency"], false);
  EXPECT_EQ(report["approved"], false);
  EXPECT_EQ(fidelity_guard(source, drifted, TRUE_UPSCALE)["approved"], false);

  // Larger in one dimension, smaller in the other.
  const auto narrow = save("narrow.png", textured(300, 99));
  EXPECT_EQ(fidelity_guard(source, narrow, SMART_RESTORE)["checks"]["resolution_increased"], false);

  // A flat grey output: colour, edges and size all drift.
  const auto flat = save("flat.png", media::make_image("RGB", 400, 200, 250));
  Json grey = fidelity_guard(source, flat, TRUE_UPSCALE, "2K");
  EXPECT_EQ(grey["checks"]["color_drift"], false);
  EXPECT_EQ(grey["checks"]["edge_structure_drift"], false);
  EXPECT_EQ(grey["checks"]["material_consistency"], true);  // bounded from above only
  EXPECT_EQ(grey["checks"]["resolution_increased"], true);
  EXPECT_EQ(grey["checks"]["target_resolution_reached"], false);
  EXPECT_LT(grey["metrics"]["edge_ratio"], 0.35);  // only the kept border of the flat copy
  EXPECT_EQ(grey["approved"], false);
  // A black source has no edge strength and divides by 1: the ratio is the output's own.
  const auto black = save("black.png", media::make_image("RGB", 200, 100, 0));
  EXPECT_EQ(_image_stats(black).edge_strength, 0.0);
  // The sides are swapped: black is now the source. Dividing by its strength of 0 is avoided by
  // using 1.
  Json reverse = fidelity_guard(black, source, SMART_RESTORE);
  EXPECT_NEAR(reverse["metrics"]["edge_ratio"].get<double>(), _image_stats(source).edge_strength, 1e-4);

  const std::string invalid = "SOURCE_IMAGE_INVALID: 输入文件不是可处理的图片。";
  const auto text = dir_.write("notes.txt", "not a picture");
  // A file that is no picture is refused in either position, with the same code and message.
  EXPECT_EQ(refusal([&] { fidelity_guard(source, text, TRUE_UPSCALE); }), invalid);
  EXPECT_EQ(refusal([&] { fidelity_guard(text, source, TRUE_UPSCALE); }), invalid);
  std::string png = media::encode_png(textured(64, 64));
  const auto truncated = dir_.write("cut.png", png.substr(0, png.size() / 2));
  // A cut file still has a readable header, so the failure comes later, while decoding, and
  // arrives as an ImageError and not as a refusal.
  EXPECT_THROW(fidelity_guard(source, truncated, TRUE_UPSCALE), media::ImageError);
}

TEST_F(FidelityGuard, ResultMetadata) {
  // These four report fields are enough for the metadata; the checks and metrics may be absent.
  const Json report = {{"approved", false}, {"score", 90.0}, {"output_width", 4096}, {"output_height", 2048}};
  Json meta = result_metadata({.skill = "TRUE_UPSCALE",
                               .source_image_id = "img-1",
                               .target_resolution = "4K",
                               .provider = LOCAL_SR_PROVIDER,
                               .guard = report,
                               .latency_ms = -5});
  std::vector<std::string> keys;
  for (const auto& [key, val] : meta.items()) keys.push_back(key);
  // No restore level was given, so the list ends at credits_cost and holds no empty entry for it.
  EXPECT_EQ(keys, (std::vector<std::string>{"skill", "source_image_id", "target_resolution", "output_width",
                                            "output_height", "provider", "model", "fidelity_score", "fidelity_status",
                                            "created_at", "latency_ms", "credits_cost"}));
  EXPECT_EQ(meta["provider"], "LOCAL_SR_PROVIDER");
  EXPECT_EQ(meta["model"], "SeedVR2");
  EXPECT_EQ(meta["fidelity_status"], "FAIL");
  EXPECT_EQ(meta["fidelity_score"], 90.0);
  // A negative duration, here -5, is raised to 0.
  EXPECT_EQ(meta["latency_ms"], 0);
  // The cost is null, not 0, so an unknown price is not mistaken for a free run.
  EXPECT_TRUE(meta["credits_cost"].is_null());
  // The fraction is optional but has six digits when present, and the offset must be written
  // +00:00, not Z.
  const Regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(iso.fullmatch(meta["created_at"].get<std::string>()))
      << meta["created_at"];

  const Json passed = {{"approved", true}, {"score", 100.0}, {"output_width", 1}, {"output_height", 1}};
  Json restored = result_metadata({.skill = "SMART_RESTORE",
                                   .source_image_id = "s",
                                   .target_resolution = "2K",
                                   .provider = provider_for(SMART_RESTORE, "2K"),
                                   .guard = passed,
                                   .latency_ms = 1234,
                                   .restore_level = "light"});
  EXPECT_EQ(restored["fidelity_status"], "PASS");
  EXPECT_EQ(restored["latency_ms"], 1234);
  // The level is appended after the common keys, so back() reads its value.
  EXPECT_EQ(restored.back(), "light");
  EXPECT_EQ(restored["provider"], "CLOUD_VISUAL_FIDELITY");
}

}  // namespace
}  // namespace morvat::skills
