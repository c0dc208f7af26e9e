// A whole local run against fake ComfyUI servers on 127.0.0.1: queue entry and reservation,
// input sync, submission, polling with a counting pause, outputs, record and announcement.
#include "comfy/generate.hpp"
#include "comfy/workflow_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "http/client.hpp"
#include "media/image.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/image_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::comfy {
namespace {

namespace fs = std::filesystem;

// One scripted ComfyUI server.
struct FakeComfy {
  test::FakeUpstream fake;
  // Held by the /view and /history handlers while they read inputs, outputs and entry, because
  // they run on the server's threads.
  std::mutex mutex;
  std::set<std::string> inputs;                  // names its input view holds
  std::map<std::string, std::string> outputs;    // output file name -> bytes
  std::string queue = "{}";
  std::atomic<int> ready_at{1};                  // the poll that finds the entry; 0: never
  // Goes on counting over all runs of a test unless the test sets it back, and ready_at is
  // compared with this total.
  std::atomic<int> polls{0};
  Json entry = Json::object();
  int prompt_status = 200;
  std::string prompt_body = R"({"prompt_id": "p1", "number": 1})";

  FakeComfy() {
    // The handler reads queue when the request comes, so a test can still change it after
    // construction.
    fake.get("/queue", [this](const httplib::Request&, httplib::Response& res) { res.set_content(queue, "application/json"); });
    // Names each class that kWorkflow uses, so a node check finds nothing missing.
    fake.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"CLIPTextEncode": {}, "EmptyLatentImage": {}, "KSampler": {}, "SaveImage": {},
        "PreviewImage": {}, "ShowText|pysssss": {}, "CaptionMaker": {}, "VHS_VideoCombine": {}, "LoadImage": {}})",
                      "application/json");
    });
    fake.get("/view", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      const std::string name = req.get_param_value("filename");
      // One path serves two views. type=input answers for the names in inputs, with made-up bytes
      // that carry the name and so show where a copied file came from. Other types are looked up
      // in outputs by file name alone.
      if (req.get_param_value("type") == "input") {
        res.status = inputs.count(name) ? 200 : 404;
        if (res.status == 200) res.set_content("bytes of " + name, "image/webp");
        return;
      }
      const auto it = outputs.find(name);
      if (it == outputs.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    fake.post("/prompt", [this](const httplib::Request&, httplib::Response& res) {
      res.status = prompt_status;
      res.set_content(prompt_body, "application/json");
    });
    // The path is fixed, so a prompt answer has to give the id p1 for its run to be found here.
    fake.get("/history/p1", [this](const httplib::Request&, httplib::Response& res) {
      const int n = ++polls;
      std::lock_guard lock(mutex);
      // An unfinished run is a 200 answer without the entry, not an error. With ready_at 3, polls
      // 1 and 2 get {} and poll 3 gets the entry.
      res.set_content(ready_at != 0 && n >= ready_at ? Json{{"p1", entry}}.dump() : "{}", "application/json");
    });
    fake.post("/upload/image", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(fake.port()); }
  // Returns copies of the recorded requests whose path matches exactly, so a test can count them
  // and look at their bodies.
  std::vector<test::RecordedRequest> sent(const std::string& path) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

// The node numbers matter: the run writes the prompt into 23, the size into 144 and the seed into
// 22. Nodes 9 to 13 stand for the kinds of output: saved image, preview, debug text, caption and
// video.
constexpr const char* kWorkflow = R"({
  "23": {"class_type": "CLIPTextEncode", "inputs": {"text": "old"}},
  "144": {"class_type": "EmptyLatentImage", "inputs": {"width": 1, "height": 1}},
  "22": {"class_type": "KSampler", "inputs": {"steps": 4}},
  "9": {"class_type": "SaveImage", "inputs": {}},
  "10": {"class_type": "PreviewImage", "inputs": {}},
  "11": {"class_type": "ShowText|pysssss", "inputs": {}},
  "12": {"class_type": "CaptionMaker", "inputs": {}},
  "13": {"class_type": "VHS_VideoCombine", "inputs": {}}})";

// Members are built from top to bottom: loc needs dir, servers needs the ports of a and b, and
// load needs both the list and the lock in shared. Moving one of them above what it uses would
// read an unbuilt member.
struct Run : ::testing::Test {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  FakeComfy a, b;
  http::Client client;
  SharedState shared;
  std::vector<std::string> servers{a.addr(), b.addr()};
  BackendLoad load{shared.load_lock, servers};
  PollPacer pacer;
  int pauses = 0;
  bool stopping = false;  // the pauses end as at the program's stop
  std::vector<Json> announced;
  std::vector<std::string> lines;
  // Called inside the pause between two polls, which lets a test look at the queue and the counts
  // while a run is under way.
  std::function<void()> during_pause;

  void SetUp() override {
    for (const fs::path* p : {&loc.output_input_dir, &loc.output_output_dir, &loc.workflow_dir}) fs::create_directories(*p);
    dir.write(fs::relative(loc.workflow_dir / "flow.json", dir.path()), kWorkflow);
    b.queue = R"({"queue_running": [[1]]})";  // A is the idle one
    // Takes the place of the real wait, so tests run at once however many polls they need.
    // Returning false tells the run that the wait was cut short by the stop.
    pacer.replace([this](double seconds) {
      EXPECT_EQ(seconds, 1.0);
      ++pauses;
      if (during_pause) during_pause();
      return !stopping;
    });
  }
  // At one pause of a second per poll, the default of 1800 polls would stand for half an hour.
  RunServices services(std::string key = "", std::int64_t polls = 1800) {
    return RunServices{.loc = loc, .client = client, .shared = shared, .load = load, .servers = servers,
                       .history_polls = polls, .api_key = std::move(key), .pacer = pacer,
                       .announce = [this](const Json& r) { announced.push_back(r); },
                       .console = [this](std::string_view l) { lines.emplace_back(l); }};
  }
  // params maps node ids to input values, which are laid over the workflow. client_id names the
  // asker in the queue entry and is not the id sent to ComfyUI.
  models::GenerateRequest request(const char* params = "{}") {
    models::GenerateRequest r;
    r.prompt = "沙发";
    r.width = 800;
    r.height = 600;
    r.workflow_json = "flow.json";
    r.client_id = "c1";
    r.params = Json::parse(params);
    return r;
  }
  // Both servers are checked, so a count left on the wrong one shows up as well.
  void expect_released() {
    EXPECT_TRUE(shared.queue.empty());
    EXPECT_EQ(load.count(a.addr()), 0);
    EXPECT_EQ(load.count(b.addr()), 0);
  }
  // Turns a recorded URL into a file below the output folder by cutting off the length of the
  // prefix, and throws when the file cannot be read.
  std::string bytes_of(const std::string& url) const {
    return files::read_or_throw(loc.output_output_dir / url.substr(std::string("/assets/output/").size()));
  }
};

TEST_F(Run, ARecordedRun) {
  // Each node tests one rule: 9 is a plain saved image, 10 a temp preview, 11 a debug text, 12
  // gives a text and an image together, and 13 puts a video under the key gifs.
  a.entry = Json::parse(R"({"status": {"status_str": "success"}, "outputs": {
    "9": {"images": [{"filename": "out.png", "subfolder": "", "type": "output"}]},
    "10": {"images": [{"filename": "prev.png", "type": "temp"}]},
    "11": {"text": ["debug words"]},
    "12": {"text": ["a caption"], "images": [{"filename": "cap.png"}]},
    "13": {"gifs": [{"filename": "clip.mp4", "format": "video/h264-mp4"}]}}})");
  // The length 7 is given because the bytes contain a zero; without it the string would end after
  // four bytes.
  a.outputs = {{"out.png", std::string("\x89PNG\0\1\2", 7)}, {"prev.png", "preview"}, {"cap.png", "cap"}, {"clip.mp4", "MP4"}};
  a.ready_at = 3;
  // The hook takes queue_lock itself, so a run that kept the lock during its pause would hang
  // here. It also shows that the entry and the reservation last as long as the run.
  during_pause = [this] {
    std::lock_guard lock(shared.queue_lock);
    ASSERT_EQ(shared.queue.size(), 1u);
    EXPECT_EQ(shared.queue[0], Json::parse(R"({"task_id": 1, "client_id": "c1"})"));
    EXPECT_EQ(load.snapshot().at(a.addr()), 1);
  };
  auto req = request(R"({"22": {"steps": 9}, "23": {"text": "override"}})");
  const Json record = generate(req, services("  "));

  // Only a failed run's reply has the key success, so its absence is the sign of a record.
  ASSERT_FALSE(record.contains("success")) << record.dump();
  EXPECT_EQ(a.polls, 3);
  // Pauses fall between polls: the third poll finds the entry and no pause follows it.
  EXPECT_EQ(pauses, 2);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // The order of the keys is part of the check, since the record is written to the history file in
  // this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt", "images", "videos", "audios", "texts", "files", "items", "outputs",
                                            "seed", "timestamp", "type", "workflow_json", "task_id", "prompt_id",
                                            "backend", "params"}));
  ASSERT_EQ(record["images"].size(), 2u);  // the save node and the caption node; the preview is skipped
  EXPECT_EQ(bytes_of(record["images"][0]), std::string("\x89PNG\0\1\2", 7));
  EXPECT_EQ(bytes_of(record["images"][1]), "cap");
  ASSERT_EQ(record["videos"].size(), 1u);
  EXPECT_EQ(bytes_of(record["videos"][0]), "MP4");
  ASSERT_EQ(record["texts"].size(), 1u);  // the debug node's text is not saved
  EXPECT_EQ(bytes_of(record["texts"][0]), "a caption");
  const Json& items = record["items"];
  // The images of 9 and 12 and the clip of 13 come first, then the caption of 12; the preview and
  // the debug text have no item.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (Json{{"url", record["images"][0]}, {"kind", "image"}, {"name", "out.png"}, {"node_id", "9"},
                            {"output_key", "images"}, {"class_type", "SaveImage"}}));
  EXPECT_EQ(items[3]["output_key"], "text");  // text entries come last
  EXPECT_EQ(items[3]["node_id"], "12");
  Json urls = Json::array();
  for (const auto& i : items) urls.push_back(i["url"]);
  EXPECT_EQ(record["outputs"], urls);
  EXPECT_EQ(record["task_id"], 1);
  EXPECT_EQ(record["prompt_id"], "p1");
  EXPECT_EQ(record["backend"], a.addr());
  EXPECT_EQ(record["prompt"], "沙发");
  // request() sets no type, so this is the default.
  EXPECT_EQ(record["type"], "zimage");

  // The submitted document: prompt, size and seed in their nodes, the overrides last.
  const auto prompts = a.sent("/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const Json body = Json::parse(prompts[0].body);
  // ComfyUI gets the program's own client id, not the c1 of the request.
  EXPECT_EQ(body["client_id"], shared.client_id);
  EXPECT_FALSE(body.contains("extra_data"));  // a blank key sends none
  // The prompt was written into node 23 first and then replaced by the override from params, while
  // the record keeps the prompt as asked.
  EXPECT_EQ(body["prompt"]["23"]["inputs"]["text"], "override");
  EXPECT_EQ(body["prompt"]["144"]["inputs"], Json::parse(R"({"width": 800, "height": 600})"));
  // The recorded seed must be the one submitted, otherwise the record would describe another
  // picture. steps is 9 from params, not the workflow's 4.
  EXPECT_EQ(body["prompt"]["22"]["inputs"], (Json{{"steps", 9}, {"seed", record["seed"]}}));

  // Stored at the head of the history (indent 4) and announced.
  const std::string history = files::read_or_throw(loc.history_file);
  EXPECT_TRUE(history.starts_with("[\n    {\n        \"prompt\": \"沙发\",")) << history.substr(0, 80);
  EXPECT_EQ(Json::parse(history)[0], record);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], record);
  expect_released();

  // A second run carries the key in extra_data and takes the next task id.
  during_pause = nullptr;
  auto again = request();
  // ready_at is still 3 and three polls have been counted, so this run finds its entry at its
  // first poll, the fourth in all.
  EXPECT_EQ(generate(again, services(" k-1 "))["task_id"], 2);
  const Json second = Json::parse(a.sent("/prompt").back().body);
  // The key is sent trimmed: " k-1 " becomes "k-1".
  EXPECT_EQ(second["extra_data"], Json::parse(R"({"api_key_comfy_org": "k-1", "comfy_usage_source": "morvat-ai-furniture"})"));
  EXPECT_EQ(Json::parse(files::read_or_throw(loc.history_file)).size(), 2u);
}

// A preview is dropped only when the run has other images; here it is the sole result, so it is
// kept.
TEST_F(Run, OnlyPreviewImagesAreKeptAndEmptyOutputsRecord) {
  a.entry = Json::parse(R"({"outputs": {"10": {"images": [{"filename": "prev.png", "type": "temp"}]}}})");
  a.outputs = {{"prev.png", "preview"}};
  auto req = request();
  Json record = generate(req, services());
  ASSERT_EQ(record["images"].size(), 1u);
  EXPECT_EQ(bytes_of(record["images"][0]), "preview");

  // This entry has a status but no outputs key. That is a finished run with empty lists, not a
  // failure.
  a.entry = Json::object();
  a.entry["status"] = {{"status_str", "success"}};
  auto plain = request();
  plain.prompt = "";
  record = generate(plain, services());
  EXPECT_EQ(record["images"], Json::array());
  // An empty prompt is recorded under this fixed text.
  EXPECT_EQ(record["prompt"], "Detail Enhance");
}

// A run whose record cannot be written (a full disk) fails and takes the outputs it stored with
// it: no picture, video or text stays that no record names.
TEST_F(Run, ARunWhoseRecordCannotBeWrittenLeavesNoOutput) {
  a.entry = Json::parse(R"({"status": {"status_str": "success"}, "outputs": {
    "9": {"images": [{"filename": "out.png", "subfolder": "", "type": "output"}]},
    "12": {"text": ["a caption"]},
    "13": {"gifs": [{"filename": "clip.mp4", "format": "video/h264-mp4"}]}}})");
  a.outputs = {{"out.png", std::string("\x89PNG\0\1\2", 7)}, {"clip.mp4", "MP4"}};
  a.ready_at = 1;
  // Only writes to paths containing "history" fail, so the outputs are stored first and the run
  // breaks at its last step.
  test::FailingFileCalls full({.call = test::FileCall::Write, .path_part = "history", .error = ENOSPC});
  auto req = request();
  const Json reply = generate(req, services());
  // The default of true makes a reply without the key fail the check as well.
  EXPECT_EQ(reply.value("success", true), false) << reply.dump();
  // Shows that the fault was really met; otherwise the checks below could pass for another reason.
  EXPECT_GT(full.failed(), 0);
  EXPECT_TRUE(fs::is_empty(loc.output_output_dir));
  EXPECT_FALSE(fs::exists(loc.history_file));
  EXPECT_TRUE(announced.empty());
  expect_released();
}

// The ComfyUI server has made the output: a JPEG copy that cannot be made, for a shortage of the
// image library or a full disk, keeps the output unconverted and recorded.
TEST_F(Run, AJpegCopyThatCannotBeMadeKeepsTheOutput) {
  // A real picture is needed here, because the conversion has to decode it; the seven bytes used
  // in other tests would not do.
  const std::string png = media::encode_png(media::make_image("RGBA", 8, 8, 0));
  a.entry = Json::parse(R"({"status": {"status_str": "success"}, "outputs": {
    "9": {"images": [{"filename": "out.png", "subfolder": "", "type": "output"}]}}})");
  a.outputs = {{"out.png", png}};
  enum class Fault { None, NoImageThreads, FullDisk };
  // The pass without a fault is the control: it shows that the copy is made when nothing stands in
  // the way.
  for (const Fault fault : {Fault::None, Fault::NoImageThreads, Fault::FullDisk}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Files of the pass before are cleared away, so each pass starts with an empty output folder.
    for (const auto& e : fs::directory_iterator(loc.output_output_dir)) fs::remove(e.path());
    lines.clear();
    // Empty unless the case needs them, and destroyed at the end of the pass, so a fault does not
    // reach the next one.
    std::optional<test::FailingImageCalls> shortage;
    std::optional<test::FailingFileCalls> full;
    if (fault == Fault::NoImageThreads) shortage.emplace();
    if (fault == Fault::FullDisk) {
      // The first png.size() bytes are let through, which is just enough to store the output
      // itself; the next write, that of the JPEG copy, meets the full disk.
      full.emplace(test::FileFault{.call = test::FileCall::Write, .path_part = "assets/output", .error = ENOSPC,
                                   .bytes_first = static_cast<long long>(png.size())});
    }
    auto req = request();
    req.convert_to_jpg = true;
    const Json record = generate(req, services());
    ASSERT_FALSE(record.contains("success")) << record.dump();
    ASSERT_EQ(record["images"].size(), 1u);
    const std::string url = record["images"][0];
    const bool failed = fault != Fault::None;
    // The ending tells the cases apart: a failed copy leaves the .png in the record, a made one
    // replaces it.
    EXPECT_EQ(url.ends_with(".png"), failed) << url;
    if (failed) {
      EXPECT_EQ(bytes_of(url), png);
    }
    EXPECT_EQ(Json::parse(files::read_or_throw(loc.history_file))[0], record);
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("转换 JPG 失败: "); });
    EXPECT_EQ(said, failed);
    // Where a fault was installed it must have been hit at least once; where none was, the check
    // is simply true.
    EXPECT_EQ(shortage ? shortage->failed() > 0 : true, true);
    EXPECT_EQ(full ? full->failed() > 0 : true, true);
    expect_released();
  }
}

TEST_F(Run, FailuresReleaseTheQueueAndTheServer) {
  struct Case {
    const char* name;
    std::function<void(Run&)> setup;
    std::string error;
    // The numbers of polls and pauses show how far a run got before it failed: 0 and 0 means that
    // it broke before the first poll.
    int polls;
    int pauses;
  };
  const std::vector<Case> cases = {
      {"timeout", [](Run& r) { r.a.ready_at = 0; }, "ComfyUI 渲染超时", 3, 3},
      // Cut by the stop in its first pause: that is said, not a time-out.
      {"the program stops", [](Run& r) { r.a.ready_at = 0; r.stopping = true; }, "服务正在关闭", 1, 1},
      {"prompt 400",
       [](Run& r) {
         // A refused prompt is not polled. The server's body goes into the error unchanged, after
         // the status.
         r.a.prompt_status = 400;
         r.a.prompt_body = R"({"error": {"type": "prompt_outputs_failed_validation"}, "node_errors": {}})";
       },
       R"(HTTP Error 400: {"error": {"type": "prompt_outputs_failed_validation"}, "node_errors": {}})", 0, 0},
      {"server error",
       [](Run& r) {
         // The entry is there at the first poll but reports an error; the message is put together
         // from its node id, node type and exception text.
         r.a.entry = Json::parse(R"({"status": {"status_str": "error", "messages": [["execution_error",
           {"node_id": "22", "node_type": "KSampler", "exception_message": "out of memory"}]]}})");
       },
       "ComfyUI 执行失败（节点 22 KSampler）: out of memory", 1, 0},
      {"missing workflow", [](Run&) {}, "Workflow file not found: nope.json", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfy& s = a;
    // All cases share one fixture and one server, so whatever a case may have changed is set back
    // before its setup runs.
    s.ready_at = 1;
    s.polls = 0;
    s.prompt_status = 200;
    s.prompt_body = R"({"prompt_id": "p1"})";
    s.entry = Json::object();
    pauses = 0;
    stopping = false;
    c.setup(*this);
    auto req = request();
    // setup gets only the fixture and cannot reach the request, so this case is made here.
    if (std::string(c.name) == "missing workflow") req.workflow_json = "nope.json";
    // With a limit of 3 polls the time-out case pauses after each of them, the last included,
    // which gives 3 and 3. The stop case ends in the pause after its first poll, 1 and 1.
    const Json reply = generate(req, services("", 3));
    // The whole reply is compared, so a failure must carry an empty images list and no further
    // keys.
    EXPECT_EQ(reply, (Json{{"success", false}, {"images", Json::array()}, {"error", c.error}}));
    EXPECT_EQ(a.polls, c.polls);
    EXPECT_EQ(pauses, c.pauses);
    expect_released();
  }
  EXPECT_FALSE(fs::exists(loc.history_file));
  EXPECT_TRUE(announced.empty());
}

// Five inputs take four ways: here.png is already on A and is not sent, there.png is copied over
// from B, the two names ending in a.png come from the local folder, and nowhere.png is found
// nowhere and skipped without failing the run.
TEST_F(Run, InputsReachTheChosenServer) {
  a.inputs = {"here.png"};
  b.inputs = {"there.png"};
  dir.write(fs::relative(loc.output_input_dir / "a.png", dir.path()), "local bytes");
  a.entry = Json::parse(R"({"outputs": {}})");
  auto req = request(R"({"15": {"image": "here.png"}, "16": {"image": "there.png"}, "17": {"image": "sub/a.png"},
                         "18": {"image": "nowhere.png"}, "19": {"image": "../a.png"}})");
  const Json record = generate(req, services());
  ASSERT_FALSE(record.contains("success")) << record.dump();
  // B holds one of the files, but A is idle and load goes before files.
  EXPECT_EQ(record["backend"], a.addr());
  const auto uploads = a.sent("/upload/image");
  // An ASSERT, because the loop below indexes all three uploads.
  ASSERT_EQ(uploads.size(), 3u);
  const struct {
    const char* filename;
    const char* content;
    const char* type;
  } expected[] = {{"there.png", "bytes of there.png", "image/webp"},
                  {"sub/a.png", "local bytes", "image/png"},
                  {"../a.png", "local bytes", "image/png"}};  // looked up by its last segment only
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* part = uploads[i].part("image");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->filename, expected[i].filename);
    EXPECT_EQ(part->content, expected[i].content);
    EXPECT_EQ(part->content_type, expected[i].type);
  }
  // B is only read from; the files go to the chosen server alone.
  EXPECT_TRUE(b.sent("/upload/image").empty());
  expect_released();
}

// An invalid document fails the calling test with the validator's errors, and the empty config
// returned lets that test go on without reading an empty optional.
models::WorkflowConfig config_of(const Json& doc) {
  Json errors = Json::array();
  auto config = models::validate<models::WorkflowConfig>(doc, errors, models::Limits{});
  EXPECT_TRUE(config.has_value()) << errors.dump();
  return config.value_or(models::WorkflowConfig{});
}

// A number is cut toward zero when its step is 1 or not given, so 7.9 becomes 7 and -2.5 becomes
// -2, while a step of 0.1 keeps the fraction. Text that is no number passes unchanged, and null
// stays null. For a boolean even "0" and "false" are true, being strings with content. A dropdown
// turns numeric text into a number, but a text field leaves "7" a string.
TEST(ComfyWorkflowRun, FieldValuesByType) {
  const struct {
    const char* field;
    Json value;
    Json sent;
  } cases[] = {
      {R"({"type": "number", "step": 1})", "7.9", 7},
      {R"({"type": "number", "step": 0.1})", "7.9", 7.9},
      {R"({"type": "number"})", " 12 ", 12},
      {R"({"type": "number"})", -2.5, -2},
      {R"({"type": "slider"})", "abc", "abc"},
      {R"({"type": "slider"})", nullptr, nullptr},
      {R"({"type": "boolean"})", 0, false},
      {R"({"type": "boolean"})", "0", true},
      {R"({"type": "boolean"})", "false", true},
      {R"({"type": "dropdown"})", "0.5", 0.5},
      {R"({"type": "dropdown"})", "1e3", 1000.0},
      {R"({"type": "dropdown"})", " 42 ", 42},
      {R"({"type": "dropdown"})", "-3", -3},
      {R"({"type": "dropdown"})", "euler_a", "euler_a"},
      {R"({"type": "dropdown"})", "--5", "--5"},
      {R"({"type": "dropdown"})", 2, 2},
      {R"({"type": "text"})", "7", "7"},
  };
  for (const auto& c : cases) {
    Json field = Json::parse(c.field);
    // Each case gives only what differs; id, node and input are the same for all and decide where
    // the value lands, at node 5, input v.
    field["id"] = "f";
    field["node"] = "5";
    field["input"] = "v";
    const auto config = config_of(Json{{"fields", Json::array({field})}});
    const Json patches = workflow_run_params(config, Json{{"f", c.value}});
    EXPECT_EQ(patches, (Json{{"5", {{"v", c.sent}}}})) << c.field << " " << c.value.dump();
    // Json takes 1000 and 1000.0 as equal, so the comparison above cannot tell a whole number from
    // a float; this one does.
    EXPECT_EQ(patches["5"]["v"].is_number_float(), c.sent.is_number_float()) << c.field << " " << c.value.dump();
  }
  const auto config = config_of(Json::parse(
      R"({"fields": [{"id": "a", "node": "5"}, {"id": "b", "input": "x"}, {"id": "c", "node": "5", "input": "y"}]})"));
  // Field a has no input, b has no node and c gets no value, so none of them makes a patch and not
  // even an empty node 5 appears.
  EXPECT_EQ(workflow_run_params(config, Json{{"a", 1}, {"b", 2}}), Json::object());
}

}  // namespace
}  // namespace morvat::comfy
