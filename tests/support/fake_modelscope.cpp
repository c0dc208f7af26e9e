/*
 * Answers the submit, poll and image routes of a FakeUpstream from tables that the test fills. The
 * handlers run on server threads while the test may still change the tables, so both sides take
 * `mutex_`. The lists of received requests come from the upstream's own record instead, filtered
 * by method and target prefix.
 */
#include "support/fake_modelscope.hpp"

#include <utility>

#include "core/json.hpp"

namespace morvat::test {

namespace {

void reply(httplib::Response& res, const FakeModelScope::Answer& a) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.type);
}

constexpr std::string_view kTasks = "/v1/tasks/";

}  // namespace

FakeModelScope::FakeModelScope() {
  fake_.post("/v1/images/generations", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    reply(res, submit_);
  });
  fake_.get("/v1/tasks/*", [this](const httplib::Request& req, httplib::Response& res) {
    // The target is the undecoded form, so an id sent as "a%2Fb" is looked up as just that; `path`
    // would hold "a/b".
    std::string id = req.target.substr(kTasks.size());
    std::lock_guard lock(mutex_);
    const auto it = tasks_.find(id);
    // A task with no answers is treated as unknown, which also keeps size() - 1 below from
    // wrapping around.
    if (it == tasks_.end() || it->second.empty()) {
      res.status = 404;
      res.set_content(R"({"detail": "no such task"})", "application/json");
      return;
    }
    std::size_t& n = served_[id];
    // With two answers the polls get index 0, 1, 1 and so on.
    reply(res, it->second[std::min(n, it->second.size() - 1)]);
    ++n;
  });
  fake_.get("/img/*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // 5 is the length of "/img/".
    const auto it = images_.find(req.path.substr(5));
    if (it == images_.end()) {
      res.status = 404;
      return;
    }
    reply(res, it->second);
  });
}

void FakeModelScope::submit_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  submit_ = std::move(answer);
}

void FakeModelScope::task(const std::string& raw_id, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  tasks_[raw_id] = std::move(answers);
  // Scripting a task again starts it from its first answer.
  served_[raw_id] = 0;
}

void FakeModelScope::image(const std::string& name, Answer answer) {
  std::lock_guard lock(mutex_);
  images_[name] = std::move(answer);
}

FakeModelScope::Answer FakeModelScope::status(const std::string& word) {
  return {200, Json{{"task_status", word}}.dump()};
}

FakeModelScope::Answer FakeModelScope::succeed(const std::string& image, const std::string& word) {
  return {200, Json{{"task_status", word}, {"output_images", Json::array({image})}}.dump()};
}

std::vector<RecordedRequest> FakeModelScope::with_prefix(const std::string& method, const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving records out of it leaves the upstream's own list whole.
  for (auto& r : fake_.requests()) {
    if (r.method == method && r.target.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeModelScope::submits() const { return with_prefix("POST", "/v1/images/generations"); }
std::vector<RecordedRequest> FakeModelScope::polls() const { return with_prefix("GET", std::string(kTasks)); }
std::vector<RecordedRequest> FakeModelScope::downloads() const { return with_prefix("GET", "/img/"); }

}  // namespace morvat::test
