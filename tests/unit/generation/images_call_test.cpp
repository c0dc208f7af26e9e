/*
 * Exercises image generation from the call down to the HTTP request a provider receives. Each test
 * scripts a gateway's answers through GenerationFixture, calls f.generate, then checks the
 * recorded request, the returned ImageAnswer or the error. The provider id ("gw", "jm", "am"), the
 * model and the references decide which endpoint and body shape are expected. The params object is
 * both input and output: a call writes the resolved ratio and final prompt into it, so tests that
 * reuse it carry state from one call to the next.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation_fixture.hpp"
#include "http/error.hpp"
#include "image_fixtures.hpp"

namespace morvat::generation {
namespace {

using test::body_of;
using test::GenerationFixture;
using test::kImageAnswer;
using test::keys_of;

// Sources come first and masks after them, so remote_refs(1, 2) gives 1.png, m1.png, m2.png. The
// first mask has the role " Mask " so that matching has to ignore case and surrounding blanks; the
// numbers in the URLs show which entries survive a cap and in what order.
Json remote_refs(int sources, int masks) {
  Json refs = Json::array();
  for (int i = 1; i <= sources; ++i) refs.push_back({{"url", "https://ref.example/" + std::to_string(i) + ".png"}});
  for (int i = 1; i <= masks; ++i) {
    refs.push_back({{"url", "https://ref.example/m" + std::to_string(i) + ".png"}, {"role", i == 1 ? " Mask " : "mask"}});
  }
  return refs;
}

// Embeds a real 8x8 PNG so the reference needs no download. The role key is left out when empty,
// so a mask such as "edit_mask.png" has to be recognised by its name alone.
Json data_url_ref(const std::string& name, const std::string& role = "") {
  Json ref = {{"url", "data:image/png;base64," + base64::encode(test::png(8, 8))}, {"name", name}};
  if (!role.empty()) ref["role"] = role;
  return ref;
}

// Turns an http::Error into "status detail", so one comparison covers both. The detail has to be a
// JSON string, since get<std::string> throws on another type. A call that returns normally gives
// "(no error)", which makes a missing failure show up in the comparison; an exception of an
// unrelated type passes through and fails the test.
template <class F>
std::string failure_of(F&& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return std::to_string(e.status()) + " " + e.detail().get<std::string>();
  }
  return "(no error)";
}

TEST(GenerateAiImage, ContractFromTheSizeAndDirectiveOnce) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json params = {{"aspect_ratio", "auto"}};
  // The ratio "auto" is settled from the size: 1024x1536 divided by 512 is 2:3, and the result
  // replaces "auto" in the caller's params. The blanks around the prompt are there to be trimmed
  // before the directive is put in front.
  ImageAnswer answer = f.generate("  a chair ", "1024x1536", "auto", "flux", nullptr, "gw", params);
  EXPECT_EQ(answer.image, (Json{{"type", "url"}, {"value", "https://img.example/out.png"}}));
  EXPECT_EQ(answer.raw, json::parse(kImageAnswer));
  EXPECT_EQ(params["aspect_ratio"], "2:3");
  EXPECT_EQ(params["requested_aspect_ratio"], "2:3");
  EXPECT_EQ(params["aspect_ratio_contract"], "USER_ASPECT_RATIO_HARD_OVERRIDE_V1");

  const Json body = body_of(f.gateway.last());
  const std::string directive = aspect_ratio_prompt_directive("2:3");
  EXPECT_EQ(body["prompt"], directive + "\na chair");
  EXPECT_EQ(params["final_compiled_prompt"], body["prompt"]);
  // The vector comparison pins the order of the keys as well as their presence. Quality "auto"
  // must leave no quality key at all.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "prompt", "size", "response_format", "n", "aspect_ratio",
                                                     "requested_aspect_ratio"}));
  EXPECT_EQ(body["size"], "1024x1536");
  EXPECT_EQ(f.gateway.last().path, "/v1/images/generations");
  EXPECT_EQ(f.gateway.last().header("Authorization"), "Bearer gw-key");

  // A prompt that already carries the directive is left as it is.
  Json again = Json::object();
  f.generate(directive + " then a sofa", "1024x1536", "", "flux", nullptr, "gw", again);
  EXPECT_EQ(body_of(f.gateway.last())["prompt"], directive + " then a sofa");

  // One trace event with the whole prompt; no debug record without the JSON value true.
  ASSERT_FALSE(f.trace_lines.empty());
  EXPECT_NE(f.trace_lines.back().find(R"("event": "COMPILED_PROMPT_READY", "trace_id": "GEN-TEST")"), std::string::npos);
  EXPECT_FALSE(again.contains("debug_prompt"));
}

// With both the size and the ratio on auto there is nothing to derive a ratio from, so stale
// contract keys are removed from the caller's params and the prompt goes out without a directive.
// When a ratio is known, it outranks the size.
TEST(GenerateAiImage, AutoSizeDropsTheContractAndRatioWins) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json params = {{"aspect_ratio", "AUTO"}, {"requested_aspect_ratio", ""}, {"aspect_ratio_contract", "x"},
                 {"debug_mode", true}};
  f.generate("p", "auto", "", "flux", nullptr, "gw", params);
  EXPECT_FALSE(params.contains("aspect_ratio") || params.contains("requested_aspect_ratio") ||
               params.contains("aspect_ratio_contract"));
  Json body = body_of(f.gateway.last());
  EXPECT_EQ(body["prompt"], "p");
  EXPECT_EQ(body["size"], "auto");
  EXPECT_FALSE(body.contains("aspect_ratio"));
  // size() of a JSON string is 1, so 30 means that debug_prompt is a container with thirty
  // entries, not a text of thirty characters.
  EXPECT_EQ(params["debug_prompt"].size(), 30u);

  Json workflow = {{"aspect_ratio", "16:9"}};
  // The last argument "auto" gives way to the 16:9 in the params, which also beats the square
  // size: the 1024 edge stays and the height becomes 1024 * 9 / 16 = 576.
  f.generate("p", "1024x1024", "", "flux", nullptr, "gw", workflow, "auto");
  EXPECT_EQ(workflow["requested_aspect_ratio"], "16:9");
  EXPECT_EQ(body_of(f.gateway.last())["size"], "1024x576");

  Json text = "not a map";  // a fresh object is used, the caller's value stays
  f.generate("p", "1024x1024", "", "flux", nullptr, "gw", text);
  EXPECT_EQ(text, "not a map");
}

TEST(GenerateAiImage, UtilityTasksNeedASourcePicture) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json params = {{"utility_route", true}};
  // None of the three entries counts as a source: the first is a mask by role, the second a mask
  // by name despite its capitals, and the third has the right role but no URL.
  const Json masks_only = json::parse(R"([{"url": "/a.png", "role": " MASK "}, {"url": "/b.png", "name": "X_Mask.PNG"},
                                          {"role": "source_image"}])");
  EXPECT_EQ(failure_of([&] { f.generate("p", "1024x1024", "", "flux", masks_only, "gw", params); }),
            "400 工具任务必须提供至少一张原始主图，不能仅发送文本提示词。");
  // The refusal must come before anything is sent, so the gateway has seen no request.
  EXPECT_EQ(f.gateway.request_count(), 0u);
  // The provider is resolved first, so its failure is the one reported.
  EXPECT_EQ(failure_of([&] { f.generate("p", "1024x1024", "", "unknown-model", masks_only, "nobody", params); })
                .rfind("400 未找到已启用且已配置密钥", 0),
            0u);

  Json cleanup = {{"utility_route", true}, {"task_type", "BACKGROUND_CLEANUP"}};
  // One unnamed-role picture is enough to count as a source, and the empty prompt is accepted
  // because the task supplies its own text. Size "auto" yields no ratio, so no directive stands
  // before the preservation text that the next check expects at position 0.
  f.generate("", "auto", "", "flux", Json::array({data_url_ref("a.png")}), "gw", cleanup);
  const std::string prompt = cleanup["final_compiled_prompt"];
  EXPECT_EQ(prompt.rfind("Subject Preservation Mode: highest priority.\nPreserve the original", 0), 0u);
  EXPECT_TRUE(prompt.ends_with("restrained natural contact shadow."));
}

TEST(ImagesCall, JsonModeCarriesFifteenSourcesAndOneMask) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json params = Json::object();
  // Twenty sources and two masks go in; fifteen sources and the first mask come out, sixteen in
  // all. Index 14 is therefore 15.png and index 15 is m1.png. "HIGH " must be trimmed and
  // lowercased, and it lifts the square size to 4096x4096.
  f.generate("p", "1024x1024", "HIGH ", "flux", remote_refs(20, 2), "jm", params);
  const Json body = body_of(f.gateway.last());
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "prompt", "size", "extra_body", "aspect_ratio",
                                                     "requested_aspect_ratio", "quality"}));
  const Json& images = body["extra_body"]["image"];
  ASSERT_EQ(images.size(), 16u);
  EXPECT_EQ(images[14], "https://ref.example/15.png");
  EXPECT_EQ(images[15], "https://ref.example/m1.png");
  EXPECT_EQ(body["extra_body"]["response_format"], "url");
  EXPECT_EQ(body["quality"], "high");
  EXPECT_EQ(body["size"], "4096x4096");
  EXPECT_EQ(f.gateway.last().header("Authorization"), "Bearer jm-key");

  // "4k" is not passed on as a quality here and does not enlarge the size, unlike "high" above.
  // Without references extra_body stays but loses its image list.
  f.generate("p", "1024x1024", "4k", "flux", nullptr, "jm", params);
  const Json plain = body_of(f.gateway.last());
  EXPECT_EQ(plain["extra_body"], (Json{{"response_format", "url"}}));
  EXPECT_FALSE(plain.contains("quality"));
  EXPECT_EQ(plain["size"], "1024x1024");
}

TEST(ImagesCall, ApimartNeverSendsMasks) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json params = Json::object();
  // This provider gets the shape and the scale apart: size holds the ratio, 1536x1024 divided by
  // 512 being 3:2, and resolution holds the tier, "4k" for "high". Of eighteen sources sixteen are
  // sent, so the last slot is 16.png; the mask takes none of them.
  f.generate("p", "1536x1024", "high", "flux", remote_refs(18, 1), "am", params);
  Json body = body_of(f.gateway.last());
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "prompt", "n", "size", "resolution", "official_fallback",
                                                     "aspect_ratio", "requested_aspect_ratio", "image_urls"}));
  EXPECT_EQ(body["size"], "3:2");
  EXPECT_EQ(body["resolution"], "4k");
  EXPECT_EQ(body["image_urls"].size(), 16u);
  EXPECT_EQ(body["image_urls"][15], "https://ref.example/16.png");

  // With a mask as the sole reference the key is absent altogether, not sent as an empty list.
  f.generate("p", "1024x1024", "", "flux", remote_refs(0, 1), "am", params);
  EXPECT_FALSE(body_of(f.gateway.last()).contains("image_urls"));
}

TEST(ImagesCall, GptImage2WithoutReferencesAndTierSizes) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json params = Json::object();
  // 1080x1920 divided by 120 is 9:16. With a long edge of 2752 the short one would be 2752 * 9 /
  // 16 = 1548, which the grid brings down to 1536.
  f.generate("p", "1080x1920", "medium", "gpt-image-2", nullptr, "gw", params);
  Json body = body_of(f.gateway.last());
  // There is no response_format or n here, whereas the same model does get both once a remote mask
  // is attached, as UnsupportedGenerationsGoToEditsAsAForm shows.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "prompt", "size", "aspect_ratio", "requested_aspect_ratio", "quality"}));
  EXPECT_EQ(body["aspect_ratio"], "9:16");
  EXPECT_EQ(body["size"], "1536x2752");  // the tier's 2752 long edge, then the gpt-image-2 grid

  // The "high" tier fixes the long edge at 4096 and the ratio gives the other: 4096 * 9 / 16 =
  // 2304. The params object is shared by the calls, so the ratio argument has to win over whatever
  // an earlier call wrote there.
  for (const auto& [ratio, size] : std::vector<std::pair<std::string, std::string>>{
           {"1:1", "4096x4096"}, {"16:9", "4096x2304"}, {"9:16", "2304x4096"}}) {
    f.generate("p", "1024x1024", "high", "flux", nullptr, "gw", params, ratio);
    EXPECT_EQ(body_of(f.gateway.last())["size"], size) << ratio;
  }
}

TEST(ImagesCall, MultipartEditsFourSourcesAndOneMask) {
  GenerationFixture f;
  f.answer_posts(200, kImageAnswer);
  Json refs = Json::array();
  for (int i = 1; i <= 5; ++i) refs.push_back(data_url_ref("src" + std::to_string(i) + ".png"));
  refs.push_back(data_url_ref("edit_mask.png"));
  refs.push_back({{"url", "https://ref.example/remote.png"}});
  Json params = Json::object();
  // Seven references go in and five files come out: the first four sources and the mask known by
  // its name. Neither src5.png nor the remote URL becomes a file. The eleven parts are these five
  // files and six text fields.
  f.generate("p", "1024x1024", "low", "flux", refs, "gw", params);
  const auto request = f.gateway.last();
  EXPECT_EQ(request.path, "/v1/images/edits");
  EXPECT_FALSE(request.has_header("Content-Type") && request.header("Content-Type") == "application/json");
  // The recorded parts are sorted by name; parts of one name keep their order.
  EXPECT_EQ(request.parts.size(), 11u);
  std::vector<std::string> files;
  // Text fields have no filename, which is what separates them from the uploaded files.
  for (const auto& part : request.parts) {
    if (!part.filename.empty()) files.push_back(part.name + ":" + part.filename);
  }
  EXPECT_EQ(files, (std::vector<std::string>{"image:src1.png", "image:src2.png", "image:src3.png", "image:src4.png",
                                             "mask:edit_mask.png"}));
  EXPECT_EQ(request.part("image")->content_type, "image/png");
  EXPECT_EQ(request.part("image")->content, test::png(8, 8));
  EXPECT_EQ(request.part("quality")->content, "low");
}

// A 404 whose text says the images API is not supported moves the call on to the edits endpoint.
// With no file to upload, that request is a URL-encoded form instead of multipart. The capitals in
// the answer make the match prove that it ignores case.
TEST(ImagesCall, UnsupportedGenerationsGoToEditsAsAForm) {
  GenerationFixture f;
  f.gateway.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error": "Images API is NOT supported here"})", "application/json");
  });
  f.gateway.post("/v1/images/edits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kImageAnswer, "application/json");
  });
  Json params = Json::object();
  // gpt-image-2 with only a mask: the plain generation, then edits without files.
  f.generate("a b&c", "1024x1024", "", "gpt-image-2", remote_refs(0, 1), "gw", params);
  const auto requests = f.gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(keys_of(body_of(requests[0])), (std::vector<std::string>{"model", "prompt", "size", "response_format", "n",
                                                                   "aspect_ratio", "requested_aspect_ratio"}));
  EXPECT_EQ(requests[1].path, "/v1/images/edits");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(requests[1].parts.empty());
  // The body is checked at both ends so the directive's full wording is not pinned here. In form
  // encoding a colon is %3A, a space is +, the newline after the directive is %0A and the
  // ampersand in "a b&c" is %26; left raw, that ampersand would end the prompt field early.
  EXPECT_EQ(requests[1].body.rfind("model=gpt-image-2&prompt=USER_ASPECT_RATIO_HARD_OVERRIDE_V1%3A+FINAL+OUTPUT", 0), 0u);
  EXPECT_NE(requests[1].body.find("%0Aa+b%26c&size=1024x1024&aspect_ratio=1%3A1&requested_aspect_ratio=1%3A1"),
            std::string::npos);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer gw-key");
}

// The model decides what happens after a failed edit. gpt-image-2 stops with a 502 after one
// request, because the upstream may already have charged for it; flux goes on to the generations
// endpoint and sends its pictures as JSON.
TEST(ImagesCall, FailedEdits) {
  GenerationFixture f;
  f.answer_posts(500, R"({"error": "upstream broke"})");
  Json params = Json::object();
  const Json refs = Json::array({data_url_ref("a.png")});
  EXPECT_EQ(failure_of([&] { f.generate("p", "1024x1024", "", "gpt-image-2", refs, "gw", params); }),
            "502 GPT-Image-2 编辑接口 /images/edits 调用失败：{\"error\": \"upstream broke\"}。已停止自动重试，避免上游可能已扣费后再次请求。");
  // A count of one proves that there was neither a retry nor a fallback to generations.
  EXPECT_EQ(f.gateway.request_count(), 1u);

  // Another model falls back to a generation with the first four pictures; without any ratio the
  // fallback still names requested_aspect_ratio, empty.
  f.gateway.clear_requests();
  // Registering a path again has to replace its earlier answer; the later steps of this test rely
  // on that.
  f.gateway.post("/v1/images/edits", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  f.gateway.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kImageAnswer, "application/json");
  });
  Json free = Json::object();
  f.generate("p", "auto", "", "flux", refs, "gw", free);
  auto requests = f.gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json fallback = body_of(requests[1]);
  EXPECT_EQ(keys_of(fallback), (std::vector<std::string>{"model", "prompt", "size", "response_format", "n", "image",
                                                       "requested_aspect_ratio"}));
  EXPECT_EQ(fallback["requested_aspect_ratio"], "");
  // The fallback carries the picture as the same data URL the caller gave, not as an uploaded
  // file.
  EXPECT_EQ(fallback["image"][0], refs[0]["url"]);
  EXPECT_EQ(f.console_lines.back().rfind("/images/edits failed (404): ", 0), 0u);

  f.gateway.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("not supported for this platform", "text/plain");
  });
  // When the generations endpoint turns out to be unsupported as well, the message ends with the
  // 404 from the edits, not with the 400 that came last.
  EXPECT_EQ(failure_of([&] { f.generate("p", "auto", "", "flux", refs, "gw", free); }),
            "502 编辑接口 /images/edits 调用失败，且该平台不支持 /images/generations：404");
}

// An answer with a task id in place of a picture starts polling. The first poll says running, one
// wait of 2 is recorded, and the second poll brings the picture, so raw is the final poll's answer
// and not the one that named the task.
TEST(ImagesCall, TaskAnswersAreWaitedFor) {
  GenerationFixture f;
  f.answer_posts(200, R"({"task_id": "task-7"})");
  int polls = 0;
  f.gateway.get("/v1/images/tasks/task-7", [&](const httplib::Request&, httplib::Response& res) {
    ++polls;
    res.set_content(polls < 2 ? R"({"status": "running"})" : R"({"status": "succeeded", "data": [{"b64_json": "QUJD"}]})",
                    "application/json");
  });
  Json params = Json::object();
  ImageAnswer answer = f.generate("p", "1024x1024", "", "flux", nullptr, "gw", params);
  EXPECT_EQ(answer.image["type"], "b64");
  EXPECT_EQ(answer.raw["status"], "succeeded");
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(f.sleeps, (std::vector<double>{2}));

  // A failed task carries its id.
  f.gateway.get("/v1/images/tasks/task-7", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "failed", "fail_reason": "quota"})", "application/json");
  });
  // The error is caught by its own type, since failure_of would drop the upstream task id.
  // ADD_FAILURE covers the path where nothing is thrown.
  try {
    f.generate("p", "1024x1024", "", "flux", nullptr, "gw", params);
    ADD_FAILURE() << "no error";
  } catch (const UpstreamTaskError& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.detail(), "生图任务失败：quota");
    EXPECT_EQ(e.upstream_task_id(), "task-7");
  }

  // A cancelled signal ends the wait at once, with no further poll.
  std::atomic<int> running_polls{0};
  f.gateway.get("/v1/images/tasks/task-7", [&](const httplib::Request&, httplib::Response& res) {
    ++running_polls;
    res.set_content(R"({"status": "running"})", "application/json");
  });
  // Replacing the clock's sleep puts the cancellation exactly inside the first wait: one poll sees
  // "running", the sleep cancels, and a second poll would raise the counter to 2.
  f.deps->clock.sleep = [&](double) { f.cancel.cancel(); };
  EXPECT_THROW(f.generate("p", "1024x1024", "", "flux", nullptr, "gw", params), providers::ImageTaskCancelled);
  EXPECT_EQ(running_polls, 1);
}

// An answer that carries the picture: the image holds it, the answer keeps what else it said (the
// usage the routes report); an answer that is no JSON is the client's protocol error as before.
TEST(ImagesCall, CarriedPicturesAndAnswersThatAreNoJson) {
  GenerationFixture f;
  // 3 MiB divides evenly by three, so the base64 text is exactly 4 MiB without padding. This
  // checks that a large picture arrives whole.
  const std::string picture = base64::encode(std::string(3 << 20, 'p'));
  f.answer_posts(200, R"({"data": [{"b64_json": ")" + picture + R"("}], "usage": {"total_tokens": 9}})");
  Json params = Json::object();
  ImageAnswer answer = f.generate("p", "1024x1024", "", "flux", nullptr, "gw", params);
  EXPECT_EQ(answer.image["type"], "b64");
  EXPECT_EQ(answer.image["value"], picture);
  EXPECT_EQ(answer.raw["usage"], (Json{{"total_tokens", 9}}));

  // Blanks are legal JSON, so the parser has to get through 2 MiB of them before it meets the bad
  // token.
  f.answer_posts(200, "{\"data\": [" + std::string(2 << 20, ' ') + "oops");
  try {
    f.generate("p", "1024x1024", "", "flux", nullptr, "gw", params);
    ADD_FAILURE() << "no error";
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.kind(), http::ClientError::Kind::Protocol);
    EXPECT_EQ(std::string(e.what()).rfind("reply is not valid JSON: ", 0), 0u) << e.what();
  }
}

TEST(ImagesCall, RedirectsAreNotFollowed) {
  GenerationFixture f;
  f.gateway.post("/v1/images/generations", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    // The target is this same gateway under another host name, so a followed redirect would show
    // up as a second request.
    res.set_header("Location", f.gateway.url("/steal", "localhost"));
  });
  Json params = Json::object();
  try {
    f.generate("p", "1024x1024", "", "flux", nullptr, "gw", params);
    ADD_FAILURE() << "no error";
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.kind(), http::ClientError::Kind::Status);
    EXPECT_EQ(e.status(), 302);
  }
  ASSERT_EQ(f.gateway.request_count(), 1u);
  EXPECT_EQ(f.gateway.last().path, "/v1/images/generations");
}

TEST(ImagesCall, BaseUrlAndKeyChecks) {
  GenerationFixture f;
  Json bare = f.provider("nb", "openai");
  bare["base_url"] = "";
  f.write_providers(Json::array({bare}));
  Json params = Json::object();
  // An empty base URL is refused with a 400; the wording after the status is left open.
  EXPECT_EQ(failure_of([&] { f.generate("p", "1024x1024", "", "flux", nullptr, "nb", params); }).rfind("400 ", 0), 0u);
}

}  // namespace
}  // namespace morvat::generation
