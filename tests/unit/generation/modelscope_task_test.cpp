// The ModelScope image task against a scripted ModelScope: every route profile through one table of
// status sequences, the console lines, the submit refusals, and how the output image is stored.
#include "generation/modelscope_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "diagnostics/live_updates.hpp"
#include "generation/history.hpp"
#include "http/client.hpp"
#include "support/fake_modelscope.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

namespace fs = std::filesystem;
using test::FakeModelScope;
using Answer = FakeModelScope::Answer;

struct Outcome {
  int status = 0;
  Json body;  // the answer, or the error's detail
};

// One fixture stands for one run: the fake server, the services and a record of what they were
// told. Member order matters, since the callback of hub reaches lines and lines_lock through this;
// both are declared before it and so outlive it at destruction. Polls, files and history records
// can be counted exactly because no test runs the same fixture twice.
struct TaskFixture {
  test::TempDir dir;
  FakeModelScope ms;
  std::unique_ptr<Config> config;
  http::Client client;
  std::vector<std::string> lines;
  std::mutex lines_lock;
  diagnostics::ConnectionManager hub{[this](std::string_view l) { add_line(l); }};
  EventLoopHandle loop;  // never set: hand-offs are skipped
  std::mutex history_lock;
  std::vector<double> sleeps;
  std::uint64_t max_image_bytes = helpers::kRemoteMediaMaxBytes;

  TaskFixture() {
    // The program and user folders both lie below the temp dir, and the environment handed over
    // has no variables, so nothing set on the machine enters through it.
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(Environment::Variables{}));
    // stored() iterates this folder and directory_iterator throws on a missing one, so it has to
    // exist even for runs that store no image.
    fs::create_directories(config->locations().output_output_dir);
  }

  // The lock covers the append alone, as lines may come from more than one thread. has_line() and
  // the direct reads of lines take no lock and belong after run() has returned.
  void add_line(std::string_view l) {
    std::lock_guard lock(lines_lock);
    lines.emplace_back(l);
  }

  // Built anew by every run() from the fixture's current members, so a test sets max_image_bytes
  // before run(). The callbacks point back at the fixture, which must outlive whatever holds them.
  ModelScopeServices services() {
    // Time is faked: a wait just records its seconds, and the clock reads the number of waits so
    // far. Three waits of 2 leave sleeps at {2, 2, 2} and the clock at 3, not 6, so a run of 300
    // polls costs no real waiting.
    return ModelScopeServices{
        .config = *config, .client = client, .root = ms.origin() + "/v1", .hub = hub, .loop = loop,
        .history_lock = history_lock,
        .clock = {[this] { return static_cast<double>(sleeps.size()); }, [this](double s) { sleeps.push_back(s); }},
        .cancel = nullptr, .server_port = 0, .max_image_bytes = max_image_bytes,
        .console = [this](std::string_view l) { add_line(l); }};
  }

  // Turns both ways a task can end into an Outcome: a return becomes 200 with the answer, an Error
  // its own status and detail. An exception of another type passes through and fails the test.
  Outcome run(const ModelScopeProfile& p, std::vector<Answer> answers, std::string model = "m") {
    ms.task("t1", std::move(answers));
    // A profile that submits starts without an id and has to take "t1" from the submit answer; one
    // that resumes is given it here. The prompt is " p " in the task but "p" in the body, so a
    // test can tell which of the two reached the history and which was sent.
    ModelScopeTask task{.key = "k", .body = Json{{"model", model}, {"prompt", "p"}},
                        .task_id = p.submits ? "" : "t1", .model = model, .prompt = " p "};
    try {
      return {200, run_modelscope_task(p, services(), task)};
    } catch (const Error& e) {
      return {e.status(), e.detail()};
    }
  }

  // The order of directory_iterator is unspecified, so callers look at the count or at a single
  // file.
  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(config->locations().output_output_dir)) out.push_back(e.path());
    return out;
  }
  Json history() const { return generation::read_history(config->locations().history_file); }
  bool has_line(std::string_view prefix) const {
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

Answer raw(int status, std::string body, std::string type = "application/json") { return {status, body, type}; }

// Every profile through its status sequences: the answer, the number of polls and the waits.
TEST(ModelScopeTask, RouteProfilesAgainstStatusSequences) {
  // The lambdas of some rows capture this by reference, so it must be declared before the table
  // and live as long as it.
  const auto running = FakeModelScope::running();
  struct Row {
    const char* name;
    const ModelScopeProfile* profile;
    // The sequence is made late, from the row's own fixture, because an image URL depends on the
    // origin of the fake server that will serve it.
    std::function<std::vector<Answer>(const FakeModelScope&)> answers;
    int status;
    std::string detail;  // for errors; "" for 200
    // polls counts the status requests and wait is the pause before each: 300 and 2 mean three
    // hundred entries of 2 in sleeps, or 600 seconds of pretended time.
    std::size_t polls;
    double wait;
  };
  // A sequence shorter than its poll count has its last answer served again, which is how one
  // answer lasts for 300 polls. The profiles differ on purpose when time runs out: angle still
  // answers 200, generate 400 and ms 504.
  const std::vector<Row> rows = {
      {"angle succeeds after a running poll", &kAngleGenerateProfile,
       [&](auto& ms) { return std::vector{running, FakeModelScope::succeed(ms.image_url("a.png"))}; }, 200, "", 2, 2},
      {"poll_status: lower-case succeed", &kAnglePollProfile,
       [](auto& ms) { return std::vector{FakeModelScope::succeed(ms.image_url("a.png"), "succeed")}; }, 200, "", 1, 2},
      {"generate: lower-case succeed", &kZImageProfile,
       [](auto& ms) { return std::vector{FakeModelScope::succeed(ms.image_url("a.png"), "succeed")}; }, 200, "", 1, 3},
      {"ms: lower-case succeed is no success", &kMsGenerateProfile,
       [](auto& ms) { return std::vector{FakeModelScope::succeed(ms.image_url("a.png"), "succeed")}; }, 504,
       "MS 生图超时", 300, 2},
      {"angle CANCELED", &kAngleGenerateProfile, [](auto&) { return std::vector{FakeModelScope::status("CANCELED")}; },
       502, R"(ModelScope task failed: {"task_status": "CANCELED"})", 1, 2},
      {"generate CANCELLED", &kZImageProfile, [](auto&) { return std::vector{FakeModelScope::status("CANCELLED")}; },
       502, R"(ModelScope task failed: {"task_status": "CANCELLED"})", 1, 3},
      {"poll_status TIMEOUT is a failure word", &kAnglePollProfile,
       [](auto&) { return std::vector{FakeModelScope::status("timeout")}; }, 502,
       R"(ModelScope task failed: {"task_status": "timeout"})", 1, 2},
      {"ms TIMEOUT", &kMsGenerateProfile, [](auto&) { return std::vector{FakeModelScope::status("TIMEOUT")}; }, 502,
       R"(MS task TIMEOUT: {"task_status": "TIMEOUT"})", 1, 2},
      {"ms reason from message", &kMsGenerateProfile,
       [](auto&) { return std::vector{raw(200, R"({"task_status": "FAILED", "error_info": "", "message": "坏了"})")}; },
       502, "MS task FAILED: 坏了", 1, 2},
      {"ms reason object", &kMsGenerateProfile,
       [](auto&) { return std::vector{raw(200, R"({"task_status": "FAILED", "error_info": {"code": 1}})")}; }, 502,
       R"(MS task FAILED: {"code": 1})", 1, 2},
      {"ms no reason", &kMsGenerateProfile, [](auto&) { return std::vector{FakeModelScope::status("FAILED")}; }, 502,
       R"(MS task FAILED: {"task_status": "FAILED"})", 1, 2},
      {"angle never ends", &kAngleGenerateProfile, [&](auto&) { return std::vector{running}; }, 200, "", 300, 2},
      {"generate never ends", &kZImageProfile, [](auto&) { return std::vector{FakeModelScope::status("")}; }, 400,
       "Cloud generation timeout", 200, 3},
      {"angle: a poll answered 401 ends it", &kAngleGenerateProfile,
       [](auto&) { return std::vector{raw(401, R"({"detail": "no"})")}; }, 400,
       "ModelScope status request answered HTTP 401", 1, 2},
      {"generate: a poll that is no JSON ends it", &kZImageProfile,
       [](auto&) { return std::vector{raw(200, "<html>", "text/html")}; }, 400, "*", 1, 3},
      {"ms: a 500 HTML poll is written and polling goes on", &kMsGenerateProfile,
       [](auto& ms) {
         // The unreadable first poll still counts as a poll and a wait, hence 2 of each. For the
         // angle and generate profiles a bad poll ends the run at once, as the two rows before
         // this one show.
         return std::vector{raw(500, "<html>oops</html>", "text/html"), FakeModelScope::succeed(ms.image_url("a.png"))};
       },
       200, "", 2, 2},
      {"ms: SUCCEED without output_images ends it after that poll", &kMsGenerateProfile,
       [](auto&) { return std::vector{FakeModelScope::status("SUCCEED")}; }, 400,
       "ModelScope task succeeded without output_images", 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskFixture f;
    // Registered for every row, though the failing ones never ask for it; a row that succeeds
    // needs it to have something to download.
    f.ms.image("a.png", {200, "PNGDATA", "image/png"});
    const Outcome out = f.run(*row.profile, row.answers(f.ms));
    EXPECT_EQ(out.status, row.status) << out.body.dump();
    // detail is compared as a prefix, so text after it may vary. "*" marks a row whose message is
    // not pinned at all, here the one for a body that is no JSON.
    if (row.status != 200 && row.detail != "*") {
      ASSERT_TRUE(out.body.is_string()) << out.body.dump();
      EXPECT_TRUE(out.body.get<std::string>().starts_with(row.detail)) << out.body.dump();
    }
    EXPECT_EQ(f.ms.polls().size(), row.polls);
    // Compares the whole list, so a missing wait, an extra one or one of another length all fail.
    // The poll that ends the task has had its wait too: one poll means one entry.
    EXPECT_EQ(f.sleeps, std::vector<double>(row.polls, row.wait));
    // A failed or timed-out task is not submitted a second time, and a resuming profile submits
    // nothing.
    EXPECT_EQ(f.ms.submits().size(), row.profile->submits ? 1u : 0u);
    // The first wait comes before the first status request: only the submit was seen before it.
    if (row.status == 200 && out.body.contains("url")) {
      const std::string expect_keys = row.profile->answer == MsAnswer::UrlAndTaskId ? R"(["url","task_id"])" : R"(["url"])";
      // Collected in the order the answer holds them, so the comparison pins the order as well:
      // url comes before task_id.
      Json keys = Json::array();
      for (const auto& [k, v] : out.body.items()) keys.push_back(k);
      EXPECT_EQ(keys.dump(), expect_keys);
      EXPECT_EQ(f.stored().size(), 1u);
      EXPECT_EQ(f.history().size(), 1u);
    }
    // Every 400 in the table must also leave a console line with the profile's own prefix. The 502
    // and 504 rows are not held to that here.
    if (row.status == 400) {
      EXPECT_TRUE(f.has_line(row.profile->guard_prefix)) << row.profile->guard_prefix;
    }
  }
}

TEST(ModelScopeTask, ConsoleLinesOfEachRoute) {
  {
    TaskFixture f;  // succeeds at poll 7: status lines for 0 and 5 only
    f.ms.image("a.png", {200, "x", "image/png"});
    // Seven running answers take indexes 0 to 6, so success arrives at index 7. That is no
    // multiple of five and gets no line. The lower-case word comes out in capitals, so the line
    // shows the normalised status.
    std::vector<Answer> answers(7, FakeModelScope::status("running"));
    answers.push_back(FakeModelScope::succeed(f.ms.image_url("a.png")));
    EXPECT_EQ(f.run(kZImageProfile, answers).status, 200);
    EXPECT_EQ(f.lines, (std::vector<std::string>{"Z-Image Task submitted, ID: t1", "Task t1 status check 0: RUNNING",
                                                 "Task t1 status check 5: RUNNING"}));
  }
  {
    TaskFixture f;  // succeeds at poll 5: its line comes before the end; a failed download is written
    std::vector<Answer> answers(5, FakeModelScope::status(""));
    // The image URL cannot be fetched, yet the run succeeds and answers with that URL unchanged;
    // the failure shows up as a console line alone.
    answers.push_back(FakeModelScope::succeed("ftp://nowhere/x.png"));
    EXPECT_EQ(f.run(kZImageProfile, answers).body, Json({{"url", "ftp://nowhere/x.png"}}));
    ASSERT_EQ(f.lines.size(), 4u);
    EXPECT_EQ(f.lines[1], "Task t1 status check 0: ");
    EXPECT_EQ(f.lines[2], "Task t1 status check 5: SUCCEED");
    EXPECT_TRUE(f.lines[3].starts_with("Download error: ")) << f.lines[3];
  }
  {
    TaskFixture f;
    f.ms.image("a.png", {200, "x", "image/png"});
    // The three answers are a status-less object, an unreadable page and a success. The first is
    // logged as None, the second takes an error line in place of its status line, and the counter
    // still moves on, so the success is poll 2.
    f.run(kMsGenerateProfile,
          {raw(200, "{}"), raw(500, "<html>", "text/html"), FakeModelScope::succeed(f.ms.image_url("a.png"))},
          "black-forest-labs/FLUX.2-klein-9B");
    ASSERT_EQ(f.lines.size(), 4u);
    EXPECT_EQ(f.lines[0], "MS Generate Task submitted (black-forest-labs/FLUX.2-klein-9B), ID: t1");
    EXPECT_EQ(f.lines[1], "MS Task t1 poll 0: status=None");
    EXPECT_TRUE(f.lines[2].starts_with("MS polling error: ")) << f.lines[2];
    EXPECT_EQ(f.lines[3], "MS Task t1 poll 2: status=SUCCEED");
    EXPECT_EQ(f.history()[0]["model"], "black-forest-labs/FLUX.2-klein-9B");
    EXPECT_EQ(f.history()[0]["type"], "klein");
  }
  {
    TaskFixture f;
    f.ms.image("a.png", {200, "x", "image/png"});
    f.run(kAnglePollProfile, {FakeModelScope::succeed(f.ms.image_url("a.png"))});
    EXPECT_EQ(f.lines, std::vector<std::string>{"Resuming polling for Angle Task: t1"});
    // The " p " that run() passes in is not what gets recorded: a resumed task is stored under a
    // prompt made from its id.
    EXPECT_EQ(f.history()[0]["prompt"], "Resumed t1");
  }
}

TEST(ModelScopeTask, SubmitRefusals) {
  struct Row {
    Answer submit;
    int status;
    // Json and not a string, because a refusal with a JSON body is handed on as the parsed object,
    // while a plain text body stays a string.
    Json detail;
  };
  // The first two rows keep the upstream status. The other three were answered 200 but hold no
  // usable id and become 400; a numeric task_id counts as missing and is not converted.
  const std::vector<Row> rows = {
      {raw(429, R"({"errors": {"message": "rate limited"}})"), 429, Json::parse(R"({"errors": {"message": "rate limited"}})")},
      {raw(401, "bad key", "text/plain"), 401, "bad key"},
      {raw(200, R"({"request_id": "r"})"), 400, "ModelScope submit answer has no task_id"},
      {raw(200, R"({"task_id": 5})"), 400, "ModelScope submit answer has no task_id"},
      {raw(200, R"([1])"), 400, "ModelScope submit answer is not a JSON object"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.submit.body);
    TaskFixture f;
    f.ms.submit_answer(row.submit);
    const Outcome out = f.run(kAngleGenerateProfile, {FakeModelScope::running()});
    EXPECT_EQ(out.status, row.status);
    EXPECT_EQ(out.body, row.detail);
    // A refused submit ends the run before the first wait, so the scripted running answer is never
    // asked for.
    EXPECT_TRUE(f.ms.polls().empty());
    EXPECT_TRUE(f.sleeps.empty());
  }
}

// The image: stored as sent under an MV name ending ".png", or the remote URL handed on.
TEST(ModelScopeTask, OutputImageStoringAndFallbacks) {
  // The space after \xe0 ends the hex escape. A hex digit in its place would be read as part of
  // the escape and change the bytes.
  const std::string jpeg = "\xff\xd8\xff\xe0 not really a jpeg";
  struct Row {
    const char* name;
    Answer image;
    // The size limit for this row's download; the last row sends 4096 bytes against a limit of
    // 1024.
    std::uint64_t cap;
    bool stored;
  };
  const std::vector<Row> rows = {
      {"a JPEG is kept byte for byte", {200, jpeg, "image/jpeg"}, helpers::kRemoteMediaMaxBytes, true},
      {"404", {404, "gone", "text/plain"}, helpers::kRemoteMediaMaxBytes, false},
      {"a redirect is not followed", {302, "", "text/plain", {{"Location", "/img/b.png"}}}, helpers::kRemoteMediaMaxBytes,
       false},
      {"over the byte cap", {200, std::string(4096, 'x'), "image/png"}, 1024, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskFixture f;
    f.max_image_bytes = row.cap;
    f.ms.image("a.png", row.image);
    // The redirect target really exists, so a client that followed it would store "other" and show
    // a second download instead of failing unnoticed.
    f.ms.image("b.png", {200, "other", "image/png"});
    const std::string remote = f.ms.image_url("a.png");
    const Outcome out = f.run(kAngleGenerateProfile, {FakeModelScope::succeed(remote)});
    ASSERT_EQ(out.status, 200) << out.body.dump();
    const auto files = f.stored();
    const std::string url = out.body["url"];
    // The timestamp is copied from the record itself, which leaves every other key to be compared,
    // including that there are no further ones. The prompt keeps its outer spaces.
    EXPECT_EQ(f.history()[0], (Json{{"timestamp", f.history()[0]["timestamp"]}, {"prompt", " p "},
                                    {"images", Json::array({url})}, {"type", "angle"}}));
    if (row.stored) {
      ASSERT_EQ(files.size(), 1u);
      const std::string name = files[0].filename().string();
      EXPECT_EQ(url, "/assets/output/" + name);
      // "MV-" and ".png" take 3 and 4 of the 27 characters, which leaves 20 for the part in
      // between.
      EXPECT_TRUE(name.starts_with("MV-") && name.ends_with(".png") && name.size() == 27u) << name;
      EXPECT_EQ(files::read_or_throw(files[0]), jpeg);
    } else {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(url, remote);
    }
    // The image request carries nothing of the key or the ModelScope headers.
    const auto downloads = f.ms.downloads();
    // One download in every row: a failed fetch is not repeated and a redirect adds no request.
    ASSERT_EQ(downloads.size(), 1u);
    for (const char* h : {"authorization", "x-modelscope-async-mode", "x-modelscope-task-type"}) {
      EXPECT_FALSE(downloads[0].has_header(h)) << h;
    }
  }
}

// ms/generate: a history write that fails after SUCCEED ends the request; the image stays, once.
TEST(ModelScopeTask, SuccessStepRunsOnceWhenTheHistoryWriteFails) {
  TaskFixture f;
  // A history holding an object, not a list, is left alone and the save fails.
  fs::create_directories(f.config->locations().history_file.parent_path());
  files::write_atomic(f.config->locations().history_file, "{}");
  f.ms.image("a.png", {200, "img", "image/png"});
  const Outcome out = f.run(kMsGenerateProfile, {FakeModelScope::succeed(f.ms.image_url("a.png"))});
  EXPECT_EQ(out.status, 400);
  EXPECT_TRUE(f.stored().empty());  // downloaded once, and gone with the record that could not name it
  // This profile polls on after an unreadable poll, so a failure in the success step could be
  // mistaken for one. A single poll and a single download show that it ends the run instead.
  EXPECT_EQ(f.ms.polls().size(), 1u);
  EXPECT_EQ(f.ms.downloads().size(), 1u);
  EXPECT_TRUE(f.has_line("MS generate error: "));
}

TEST(ModelScopeTask, HeadersOfSubmitAndPolls) {
  // The resuming profile is left out because it submits nothing, and submits().at(0) would throw.
  for (const ModelScopeProfile* p : {&kAngleGenerateProfile, &kZImageProfile, &kMsGenerateProfile}) {
    TaskFixture f;
    f.ms.image("a.png", {200, "x", "image/png"});
    ASSERT_EQ(f.run(*p, {FakeModelScope::succeed(f.ms.image_url("a.png"))}).status, 200);
    const auto submit = f.ms.submits().at(0);
    const auto poll = f.ms.polls().at(0);
    // Reads all values of the header, so a key sent twice would fail too.
    EXPECT_EQ(submit.header_values("authorization"), std::vector<std::string>{"Bearer k"});
    EXPECT_EQ(submit.header("content-type"), "application/json");
    EXPECT_EQ(submit.header("x-modelscope-async-mode"), "true");
    EXPECT_FALSE(submit.has_header("x-modelscope-task-type"));
    EXPECT_EQ(poll.header("authorization"), "Bearer k");
    EXPECT_EQ(poll.header("x-modelscope-task-type"), "image_generation");
    // The task type goes with polls alone, while the async header goes with every submit and with
    // polls just where the profile says Everywhere.
    EXPECT_EQ(poll.has_header("x-modelscope-async-mode"), p->async_header == MsAsyncHeader::Everywhere);
    EXPECT_EQ(submit.body, R"({"model":"m","prompt":"p"})");
  }
}

}  // namespace
}  // namespace morvat::generation
