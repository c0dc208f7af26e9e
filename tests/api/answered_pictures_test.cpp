// Work the upstream has answered is kept. A shortage of the image library (no thread, descriptor
// or memory for it) at any step after the answer, or of the program's own thread starts from the
// answer on, never throws the pictures away: the online route answers 200 and a canvas task
// succeeds, every picture named in the history, the checks that could not look at them
// unverified, a masked edit unmasked, a restored size the provider's. A batch, a chat turn or an
// image-task query that fails for another reason (a full disk) leaves no picture that no record
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "http/outside_calls.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/pictures.hpp"
#include "support/image_faults.hpp"
#include "support/thread_starts.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

std::string picture(int seed) { return test::distinct_picture(seed); }

enum class Answer { B64Json, Url, DataUrl };
// The chat's material edit is the request whose picture is restored to its source's size; the
// chat agent's turn makes n pictures one after another.
enum class Route { Online, Canvas, Chat, Agent, TaskQuery };
enum class Edit { None, Masked, Restored };

struct Batch {
  Route route;
  int n;
  Answer answer;
  Edit edit = Edit::None;
};

const char* route_name(Route r) {
  switch (r) {
    case Route::Online: return "Online";
    case Route::Canvas: return "Canvas";
    case Route::Chat: return "Chat";
    case Route::Agent: return "Agent";
    case Route::TaskQuery: return "TaskQuery";
  }
  return "";
}

std::string row_text(const Batch& b) {
  return std::string(route_name(b.route)) + std::to_string(b.n) +
         (b.answer == Answer::B64Json ? "B64Json" : b.answer == Answer::Url ? "Url" : "DataUrl") +
         (b.edit == Edit::Masked ? "Masked" : b.edit == Edit::Restored ? "Restored" : "");
}

void PrintTo(const Batch& b, std::ostream* os) { *os << row_text(b); }

struct Outcome {
  int status = 0;  // the reply's, or a canvas task's: 200 succeeded, else its status_code
  Json record;     // the batch's record when it succeeded
};

class AnsweredPictures : public ::testing::TestWithParam<Batch> {
 protected:
  test::FakeUpstream gateway;
  test::AppFixture f{{.env = {{"API_PROVIDER_GW_KEY", "gw-key"}}}};
  const Locations& loc = f.app().locations();
  std::mutex m;
  std::vector<std::string> pictures;  // by call, from 1
  // The program's thread starts fail from the first answer on, while `starts_short` is set.
  bool starts_short = false;
  std::optional<test::FailingThreadStarts> no_threads;

  AnsweredPictures() {
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")},
                                      {"protocol", "openai"}, {"enabled", true}, {"image_models", {"flux"}}}})
                            .dump());
    for (int i = 1; i <= 16; ++i) pictures.push_back(picture(i));  // made before any fault
    // A base and a mask for masked edits (the right half editable), the source of a material edit
    // at a size other than the answer's.
    media::Image mask = media::make_image("RGB", 64, 64, 0);
    for (int y = 0; y < 64; ++y)
      for (int x = 32; x < 64; ++x)
        for (int b = 0; b < 3; ++b) mask.pixels[(static_cast<std::size_t>(y) * 64 + x) * 3 + b] = 255;
    files::write_atomic(loc.output_input_dir / "base.png", picture(99));
    files::write_atomic(loc.output_input_dir / "mask.png", media::encode_png(mask));
    files::write_atomic(loc.output_input_dir / "source.png", media::encode_png(media::make_image("RGB", 48, 48, 90)));
    // The query's one upstream call: its thread-start window opens at the answer, as a batch's does.
    gateway.get("/v1/images/tasks/*", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(m);
        ++calls;
        if (starts_short && !no_threads) no_threads.emplace();
      }
      res.set_content(Json{{"id", "r-1"}, {"status", "SUCCEEDED"}, {"data", Json::array({answer_item(1)})}}.dump(),
                      "application/json");
    });
    gateway.get("/pictures/*", [this](const httplib::Request& req, httplib::Response& res) {
      const int i = std::stoi(req.path.substr(std::string("/pictures/").size()));
      res.set_content(pictures.at(static_cast<std::size_t>(i - 1)), "image/png");
    });
    gateway.post("/*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      const int call = ++calls;
      res.set_content(Json{{"data", Json::array({answer_item(call)})}}.dump(), "application/json");
      if (starts_short && !no_threads) no_threads.emplace();
    });
  }

  // The picture of the call-th answer in this row's form.
  Json answer_item(int call) {
    const std::string& png = pictures.at(static_cast<std::size_t>(call - 1) % pictures.size());
    switch (GetParam().answer) {
      case Answer::B64Json: return {{"b64_json", base64::encode(png)}};
      case Answer::Url: return {{"url", gateway.url("/pictures/" + std::to_string(1 + (call - 1) % 16))}};
      case Answer::DataUrl: return {{"url", "data:image/png;base64," + base64::encode(png)}};
    }
    return {};
  }

  int upstream_calls() {
    std::lock_guard lock(m);
    return calls;
  }

  // Runs the batch of this row to its end.
  Outcome run() {
    const Batch& b = GetParam();
    Json body = {{"prompt", "一把椅子"}, {"provider_id", "gw"}, {"model", "flux"}, {"n", b.n}, {"size", "1024x1024"}};
    if (b.edit == Edit::Masked) {
      body["reference_images"] = Json::array({{{"url", "/assets/input/base.png"}, {"name", "base.png"}},
                                              {{"url", "/assets/input/mask.png"}, {"name", "mask.png"}, {"role", "mask"}}});
    }
    const std::string type = "application/json";
    if (b.route == Route::Chat) {
      const Json chat = {{"message", "把椅子改成红色"}, {"mode", "image"}, {"provider", "gw"}, {"image_model", "flux"},
                         {"size", "1024x1024"},
                         {"reference_images", Json::array({{{"url", "/assets/input/source.png"}, {"name", "source.png"}}})},
                         {"workflow_params", {{"task_type", "MATERIAL_COLOR_EDIT"}}}};
      const auto r = f.request("POST", "/api/chat", {{"Content-Type", type}, {"x-user-id", "u"}}, chat.dump());
      end_thread_window();
      return {r.status, r.status == 200 ? Json::parse(r.body)["message"] : Json::parse(r.body)};
    }
    if (b.route == Route::Agent) {
      // The router's call gets no decision from the gateway: the turn's words decide.
      const Json turn = {{"message", "画" + std::to_string(b.n) + "张椅子"}, {"provider", "gw"},
                         {"image_provider", "gw"}, {"image_model", "flux"}, {"size", "1024x1024"}};
      const auto r = f.request("POST", "/api/chat/agent", {{"Content-Type", type}, {"x-user-id", "u"}}, turn.dump());
      end_thread_window();
      return {r.status, r.status == 200 ? Json::parse(r.body)["message"] : Json::parse(r.body)};
    }
    if (b.route == Route::TaskQuery) {
      const auto r = f.request("POST", "/api/image-task-query", {{"Content-Type", type}},
                               Json{{"provider_id", "gw"}, {"task_id", "t-1"}}.dump());
      end_thread_window();
      return {r.status, r.status == 200 ? Json::parse(r.body) : Json::parse(r.body)["detail"]};
    }
    if (b.route == Route::Online) {
      const auto r = f.request("POST", "/api/online-image", {{"Content-Type", type}}, body.dump());
      end_thread_window();
      return {r.status, r.status == 200 ? Json::parse(r.body) : Json::parse(r.body)["detail"]};
    }
    const auto created = f.request("POST", "/api/canvas-image-tasks", {{"Content-Type", type}}, body.dump());
    if (created.status != 200) {
      end_thread_window();
      return {created.status, Json()};
    }
    const std::string id = Json::parse(created.body)["task_id"].get<std::string>();
    Json task;
    const bool ended = test::eventually([&] {
      task = Json::parse(f.get("/api/canvas-image-tasks/" + id).body);
      return task["status"] != "queued" && task["status"] != "running";
    });
    end_thread_window();
    if (!ended) ADD_FAILURE() << "task did not finish: " << task.dump();
    if (task["status"] == "succeeded") return {200, task["result"]};
    return {task.value("status_code", 0), task};
  }

  void end_thread_window() {
    std::lock_guard lock(m);
    starts_short = false;
    no_threads.reset();
  }

  std::vector<Json> history() const {
    const fs::path file = f.user_data_dir() / "history.json";
    if (!fs::exists(file)) return {};
    return Json::parse(files::read_or_throw(file)).get<std::vector<Json>>();
  }

  // The chat's image messages as their conversations keep them.
  std::vector<Json> chat_messages() const {
    std::vector<Json> messages;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(loc.conversation_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      const Json conversation = Json::parse(files::read_or_throw(it->path()));
      for (const Json& message : conversation.value("messages", Json::array())) {
        if (message.value("type", "") == "image") messages.push_back(message);
      }
    }
    return messages;
  }

  // The pictures the history and the conversations name.
  std::set<std::string> named() const {
    std::set<std::string> urls;
    for (const Json& record : history()) {
      for (const Json& url : record["images"]) urls.insert(url.get<std::string>());
    }
    for (const Json& message : chat_messages()) {
      urls.insert(message.value("image_url", ""));
      for (const Json& url : message.value("image_urls", Json::array())) urls.insert(url.get<std::string>());
    }
    return urls;
  }

  std::set<std::string> stored() const {
    std::set<std::string> urls;
    std::error_code ec;
    for (fs::directory_iterator it(loc.output_output_dir, ec), end; !ec && it != end; it.increment(ec)) {
      urls.insert("/assets/output/" + it->path().filename().string());
    }
    return urls;
  }

  // Every picture in the results folder is one a record names.
  bool none_unnamed() const {
    const std::set<std::string> names = named();
    for (const std::string& url : stored()) {
      if (!names.contains(url)) return false;
    }
    return true;
  }

  // A batch answered 200 (or succeeded) with all its pictures, each stored and in the history; or
  // it was refused with 503 before anything was sent upstream.
  void expect_kept_or_refused_before(const Outcome& out, int calls_before, const std::string& window) {
    SCOPED_TRACE(window);
    if (out.status == 503) {
      EXPECT_EQ(upstream_calls(), calls_before) << "refused after the upstream was called";
      return;
    }
    ASSERT_EQ(out.status, 200) << out.record.dump();
    const bool agent = GetParam().route == Route::Agent;
    const bool chat = GetParam().route == Route::Chat || agent;
    const Json images = agent ? out.record["image_urls"]
                        : chat ? Json::array({out.record["image_url"]})
                               : out.record["images"];
    EXPECT_EQ(images.size(), static_cast<std::size_t>(GetParam().n)) << out.record.dump();
    if (chat) {
      const std::vector<Json> messages = chat_messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(), out.record), messages.end()) << out.record.dump();
    } else {
      const std::vector<Json> records = history();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.front(), out.record);
    }
    const std::set<std::string> files = stored();
    for (const Json& url : images) EXPECT_TRUE(files.contains(url.get<std::string>())) << url;
    EXPECT_TRUE(none_unnamed());
  }

  int calls = 0;  // under m
};

// A shortage of the image library at each picture step after the answer, one step at a time
// (the k-th call of the library fails), then at all of them with the program's own thread starts
// failing from the first answer to the end of the batch.
TEST_P(AnsweredPictures, AShortageAfterTheAnswerKeepsEveryPicture) {
  int steps = 0;
  {
    test::FailingImageCalls counting({.times = 0});
    const Outcome calm = run();
    ASSERT_EQ(calm.status, 200) << calm.record.dump();
    steps = counting.seen();
  }
  ASSERT_GT(steps, 0);
  for (int k = 0; k < steps; ++k) {
    const int before = upstream_calls();
    test::FailingImageCalls shortage({.skip = k, .times = 1});
    const Outcome out = run();
    expect_kept_or_refused_before(out, before, "picture step " + std::to_string(k + 1) + " of " + std::to_string(steps));
  }
  const int before = upstream_calls();
  {
    std::lock_guard lock(m);
    starts_short = true;
  }
  test::FailingImageCalls shortage;
  const Outcome out = run();
  expect_kept_or_refused_before(out, before, "every picture step and every thread start after the answer");
  EXPECT_GT(shortage.failed(), 0);
}

// A batch (or a chat agent's turn) whose saves meet a full disk after some of its slots have
// saved fails with 507 and leaves no picture that no record names, those of slots that end after
// the failure included; so does an image-task query whose picture was stored but whose history
// write met the full disk, and a chat image turn whose conversation could not take its message
// (the turn's traced failure reply).
class FailedBatch : public AnsweredPictures {};

TEST_P(FailedBatch, LeavesNoPictureThatNoRecordNames) {
  // A batch's third picture, the query's history after its one picture, or the chat's third
  // conversation write (after the new conversation and the user's message).
  const Route route = GetParam().route;
  const bool query = route == Route::TaskQuery;
  test::FailingFileCalls full(
      route == Route::Chat
          ? test::FileFault{.call = test::FileCall::Rename, .path_part = "conversations", .error = ENOSPC, .skip = 2}
          : test::FileFault{.call = test::FileCall::Write, .path_part = query ? "history" : "assets/output",
                            .error = ENOSPC,
                            .bytes_first = query ? 0 : static_cast<long long>(2 * pictures[0].size())});
  const Outcome out = run();
  // The chat turn answers every failure with its traced failure reply.
  EXPECT_EQ(out.status, route == Route::Chat ? 500 : 507) << out.record.dump();
  EXPECT_GT(full.failed(), 0);
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(test::eventually([&] { return stored().empty(); })) << stored().size() << " pictures left";
}

const Batch kBatches[] = {
    {Route::Online, 1, Answer::B64Json}, {Route::Online, 1, Answer::Url}, {Route::Online, 1, Answer::DataUrl},
    {Route::Online, 2, Answer::B64Json}, {Route::Online, 2, Answer::Url}, {Route::Online, 2, Answer::DataUrl},
    {Route::Online, 4, Answer::B64Json}, {Route::Online, 4, Answer::Url}, {Route::Online, 4, Answer::DataUrl},
    {Route::Canvas, 1, Answer::B64Json}, {Route::Canvas, 1, Answer::Url}, {Route::Canvas, 1, Answer::DataUrl},
    {Route::Canvas, 4, Answer::B64Json}, {Route::Canvas, 4, Answer::Url}, {Route::Canvas, 4, Answer::DataUrl},
    // Masked edits: the composite after the answer.
    {Route::Online, 1, Answer::B64Json, Edit::Masked}, {Route::Online, 2, Answer::Url, Edit::Masked},
    {Route::Online, 4, Answer::DataUrl, Edit::Masked}, {Route::Canvas, 1, Answer::Url, Edit::Masked},
    {Route::Canvas, 4, Answer::B64Json, Edit::Masked},
    // Size restoration: the source measured and the answer resized to it after the answer.
    {Route::Chat, 1, Answer::B64Json, Edit::Restored}, {Route::Chat, 1, Answer::Url, Edit::Restored},
    {Route::Chat, 1, Answer::DataUrl, Edit::Restored},
    // The chat agent: its pictures one after another.
    {Route::Agent, 2, Answer::B64Json}, {Route::Agent, 4, Answer::Url}, {Route::Agent, 4, Answer::DataUrl},
    // The image-task query: its one picture after the task's answer.
    {Route::TaskQuery, 1, Answer::B64Json}, {Route::TaskQuery, 1, Answer::Url}, {Route::TaskQuery, 1, Answer::DataUrl},
};

std::string row_name(const ::testing::TestParamInfo<Batch>& info) { return row_text(info.param); }

INSTANTIATE_TEST_SUITE_P(Batches, AnsweredPictures, ::testing::ValuesIn(kBatches), row_name);
INSTANTIATE_TEST_SUITE_P(OfFour, FailedBatch,
                         ::testing::Values(Batch{Route::Online, 4, Answer::B64Json}, Batch{Route::Canvas, 4, Answer::B64Json},
                                           Batch{Route::Agent, 4, Answer::B64Json}, Batch{Route::Agent, 4, Answer::Url},
                                           Batch{Route::Chat, 1, Answer::B64Json, Edit::Restored},
                                           Batch{Route::TaskQuery, 1, Answer::B64Json},
                                           Batch{Route::TaskQuery, 1, Answer::Url},
                                           Batch{Route::TaskQuery, 1, Answer::DataUrl}),
                         row_name);

}  // namespace
}  // namespace morvat
