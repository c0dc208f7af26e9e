#pragma once
// The ModelScope inference API as the image tasks meet it, scripted per test on a FakeUpstream:
//   POST /v1/images/generations   the scripted submit answer (a task id by default)
//   GET  /v1/tasks/<id>           the task's scripted answers in turn, the last one repeated
//   GET  /img/<name>              scripted image answers (bytes, status, headers)
// The id is the raw path segment as sent (percent escapes kept).
//
//   FakeModelScope ms;
//   ms.task("t1", {FakeModelScope::running(), FakeModelScope::succeed(ms.image_url("a.png"))});
//   ms.image("a.png", png_bytes);
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"

namespace morvat::test {

class FakeModelScope {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers = {};
  };

  FakeModelScope();

  FakeUpstream& upstream() { return fake_; }
  // The origin to point the program's upstreams at.
  std::string origin() const { return fake_.url(""); }
  std::string image_url(const std::string& name) const { return fake_.url("/img/" + name); }

  // The next submissions' answer (default: 200 {"task_id": "t1"}).
  void submit_answer(Answer answer);
  void task(const std::string& raw_id, std::vector<Answer> answers);
  void image(const std::string& name, Answer answer);

  static Answer status(const std::string& word);  // {"task_status": word}
  static Answer running() { return status("RUNNING"); }
  static Answer succeed(const std::string& image, const std::string& word = "SUCCEED");

  std::vector<RecordedRequest> submits() const;
  std::vector<RecordedRequest> polls() const;       // every GET of /v1/tasks/...
  std::vector<RecordedRequest> downloads() const;   // every GET of /img/...

 private:
  std::vector<RecordedRequest> with_prefix(const std::string& method, const std::string& prefix) const;

  FakeUpstream fake_;
  mutable std::mutex mutex_;
  Answer submit_{200, R"({"task_id": "t1", "request_id": "r1"})"};
  std::map<std::string, std::vector<Answer>> tasks_;
  std::map<std::string, std::size_t> served_;
  std::map<std::string, Answer> images_;
};

}  // namespace morvat::test
