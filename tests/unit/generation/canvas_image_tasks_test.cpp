// Canvas image tasks: the queued record, each outcome of the batch as stored, the upstream task
// id, a task cut short by the program stopping, and the record kept as its reply text.
#include "generation/canvas_image_tasks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "core/error.hpp"
#include "core/shared_state.hpp"
#include "generation/image_generation.hpp"
#include "jimeng/pending_error.hpp"

namespace morvat::generation {
namespace {

// Supplies a fresh shared state and a clock that moves only when read: each reading adds 0.5 to a
// start of 100.0. Expected times therefore count the readings made so far, and one reading more or
// less in the code under test shifts them.
struct Tasks : ::testing::Test {
  SharedState shared;
  double now = 100.0;
  std::function<double()> clock = [this] { return now += 0.5; };

  // The id suffix is fixed, so a second call in the same test yields the same id, and the later
  // checks need the new task to take the place of the earlier one. The provider is left unset
  // here, yet the queued record names comfly.
  std::string create() {
    models::OnlineImageRequest r;
    r.prompt = "p";
    r.model = "m-sent";
    return create_canvas_image_task(shared, r, std::string(32, 'f'), clock);
  }
  // Dereferences the lookup at once, so the id must belong to a stored task; an unknown id yields
  // a null pointer.
  Json record(const std::string& id) { return Json::parse(*canvas_image_task(shared, id)); }
  Json run_with(const std::function<Json()>& batch, const std::function<bool()>& cancelled = {}) {
    const std::string id = create();
    run_canvas_image_task(shared, id, batch, clock, cancelled);
    return record(id);
  }
};

TEST_F(Tasks, QueuedThenSucceeded) {
  const std::string id = create();
  EXPECT_EQ(id, "canvas_img_" + std::string(32, 'f'));
  // Creation reads the clock twice, which gives 100.5 for created_at and 101.0 for updated_at.
  EXPECT_EQ(record(id), Json::parse(R"({"id": "canvas_img_ffffffffffffffffffffffffffffffff",
      "type": "online-image", "status": "queued", "created_at": 100.5, "updated_at": 101.0, "result": null,
      "error": "", "provider_id": "comfly", "model": "m-sent"})"));
  // Taken before the run and held across it, so the later check can tell a replaced record from
  // one edited in place.
  const auto before = canvas_image_task(shared, id);
  run_canvas_image_task(shared, id, [] { return Json{{"images", {"/assets/output/a.png"}}}; }, clock);
  const Json done = record(id);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["result"]["images"][0], "/assets/output/a.png");
  // The run reads the clock twice more, 101.5 and then 102.0, and the last reading is the one
  // stored.
  EXPECT_EQ(done["updated_at"], 102.0);
  EXPECT_FALSE(done.contains("status_code"));
  EXPECT_EQ(Json::parse(*before)["status"], "queued");  // a reader's copy never changes under it
  EXPECT_EQ(canvas_image_task(shared, "canvas_img_unknown"), nullptr);
}

TEST_F(Tasks, FailuresKeepStatusAndUpstreamTaskId) {
  // The id is picked out of the error text: it follows task_id= or TaskId with a full-width colon,
  // may contain dots, dashes and underscores, and ends at the blank. The quoted JSON form, with
  // q-1, yields no id. An id carried by the exception itself wins over one in the text, so own-7
  // is stored and not other. An exception without a status of its own, such as runtime_error,
  // counts as 500.
  const struct {
    std::function<void()> raise;
    int status;
    const char* error;
    const char* upstream;
  } rows[] = {
      {[] { throw Error(504, "生图任务超时（已等待 1800 秒），task_id=abc-123 {...}"); }, 504,
       "生图任务超时（已等待 1800 秒），task_id=abc-123 {...}", "abc-123"},
      {[] { throw std::runtime_error("任务失败 TaskId：X_9.1 结束"); }, 500, "任务失败 TaskId：X_9.1 结束", "X_9.1"},
      {[] { throw Error(502, R"(upstream said {"task_id": "q-1"})"); }, 502, R"(upstream said {"task_id": "q-1"})", ""},
      {[] { throw UpstreamTaskError(Error(502, "生图任务失败：bad task_id=other"), "own-7"); }, 502,
       "生图任务失败：bad task_id=other", "own-7"},
      {[] { throw Error(400, ""); }, 400, "", ""},
      // A storage failure is recorded as a route answers it, without the machine's paths.
      {[] { throw std::system_error(ENOSPC, std::generic_category(), "cannot write /srv/app/assets/output/.ab.part"); },
       507, "磁盘空间不足，无法保存", ""},
      {[] { throw std::system_error(EMFILE, std::generic_category(), "cannot open /srv/app/assets/output/x.png"); },
       503, "服务器暂时无法打开文件，请稍后再试", ""},
  };
  for (const auto& row : rows) {
    // Each row throws, so the null return only gives the lambda its result type.
    const Json t = run_with([&]() -> Json {
      row.raise();
      return nullptr;
    });
    EXPECT_EQ(t["status"], "failed");
    EXPECT_EQ(t["error"], row.error);
    EXPECT_EQ(t["status_code"], row.status);
    EXPECT_EQ(t["upstream_task_id"], row.upstream);
    EXPECT_TRUE(t["result"].is_null());
    EXPECT_FALSE(t.contains("jimeng_pending"));
  }
}

TEST_F(Tasks, JimengPendingBothMessages) {
  // A pending job is an outcome of its own and no failure: error stays empty and no status code is
  // stored. With queue_idx 3 and queue_length 10 the message gives the place as 3/10.
  Json t = run_with([]() -> Json {
    throw jimeng::JimengPendingError("sub-9", "image", Json{{"queue_idx", 3}, {"queue_length", 10}});
  });
  EXPECT_EQ(t["status"], "jimeng_pending");
  EXPECT_EQ(t["queue_info"], Json::parse(R"({"queue_idx": 3, "queue_length": 10})"));
  EXPECT_EQ(t["message"], "即梦云端排队中（第 3/10 位），任务未丢失，可继续等待或手动查询。submit_id=sub-9");
  EXPECT_EQ(t["error"], "");
  EXPECT_FALSE(t.contains("status_code"));
  // Collects the names in stored order, because the pending fields must come after the nine that a
  // queued record already has.
  std::vector<std::string> keys;
  for (const auto& kv : t.items()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "status", "created_at", "updated_at", "result", "error",
                                            "provider_id", "model", "jimeng_pending", "submit_id", "kind",
                                            "queue_info", "message"}));

  // Without queue details queue_info is still present, as an empty object, and the message drops
  // the place in the queue.
  t = run_with([]() -> Json { throw jimeng::JimengPendingError("sub-2"); });
  EXPECT_EQ(t["queue_info"], Json::object());
  EXPECT_EQ(t["message"], "即梦任务仍在生成中，任务未丢失。submit_id=sub-2");
}

TEST_F(Tasks, StoppingLeavesTheTaskRunning) {
  // The batch throws a 502 that would otherwise be stored as failed. As the cancelled callback
  // answers true, the error is not recorded and the status set at the start of the run remains.
  const Json t = run_with([]() -> Json { throw Error(502, "请求上游生图接口失败：cancelled"); }, [] { return true; });
  EXPECT_EQ(t["status"], "running");
}

// The stored text is the reply as Response::json writes it: compact, UTF-8 kept, keys in the
// order the record was built; a result JSON cannot write fails on reading, as the reply would.
TEST_F(Tasks, RecordIsKeptAsItsReplyText) {
  const std::string id = create();
  run_canvas_image_task(shared, id, [] { return Json{{"prompt", "沙发"}, {"scores", {1.0, 0.25}}, {"n", 2}}; }, clock);
  // Compares raw text rather than parsed JSON, so spacing, key order and number form count too:
  // 1.0 keeps its fraction while 2 stays whole.
  EXPECT_EQ(*canvas_image_task(shared, id),
            R"({"id":"canvas_img_ffffffffffffffffffffffffffffffff","type":"online-image","status":"succeeded",)"
            R"("created_at":100.5,"updated_at":102.0,"result":{"prompt":"沙发","scores":[1.0,0.25],"n":2},)"
            R"("error":"","provider_id":"comfly","model":"m-sent"})");

  const std::string bad = create();
  // The run itself accepts the NaN without throwing; the error appears only when the record is
  // read.
  run_canvas_image_task(shared, bad, [] { return Json{{"score", std::numeric_limits<double>::quiet_NaN()}}; }, clock);
  EXPECT_THROW(canvas_image_task(shared, bad), json::NotFiniteError);
}

}  // namespace
}  // namespace morvat::generation
