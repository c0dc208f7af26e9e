#pragma once
// One ModelScope image task run inside one browser request: submit, poll at a fixed interval, keep
// the first output image in the results folder, put a record at the head of the generation
// history, tell the browser, answer. Four routes run it; each is a constant `ModelScopeProfile`
// holding every point where the routes differ, so the exchange itself exists once.
//
// The exchange blocks its thread for the whole task (up to ten minutes): it runs on the App's
// executor for outside calls, never on an I/O or pool thread. Waits go through the WaitClock and
// end, like the request in flight, when the CancelSignal is cancelled (program stop).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "diagnostics/console.hpp"
#include "helpers/remote_download.hpp"
#include "http/url_guard.hpp"
#include "providers/image_tasks.hpp"

namespace morvat {
class Config;
}
namespace morvat::http {
class Client;
}
namespace morvat::diagnostics {
class ConnectionManager;
}

namespace morvat::generation {

// Where X-ModelScope-Async-Mode goes: on the submit and every poll, or on the submit only.
enum class MsAsyncHeader { Everywhere, SubmitOnly };
// How the reported task_status is compared: upper-cased text, or the value exactly as sent.
enum class MsStatusCompare { Normalised, Raw };
// An error inside one poll ends the request (through the guard), or is written and polling goes on.
enum class MsPollErrors { EndRequest, LogAndGoOn };
// The `new_image` broadcast: none, handed to the I/O loop (not waited for), or made before the answer.
enum class MsBroadcast { None, HandOff, Await };
enum class MsAnswer { UrlAndTaskId, Url };
// The 502 detail of a failure word: the whole status answer, or the reason fields of ms/generate.
enum class MsFailureDetail { WholeAnswer, Reason };
// After the last poll: 200 {"status": "timeout", ...}, 400 "Cloud generation timeout" through the
// guard, or 504 "MS 生图超时".
enum class MsTimeout { PendingObject, GuardError, GatewayTimeout };

struct ModelScopeProfile {
  std::string_view missing_key_detail;
  MsAsyncHeader async_header;
  bool submits;  // false: the task id comes from the request
  int polls;
  double wait_seconds;           // before every poll, the first included
  bool status_must_be_2xx;       // a status answer outside 200-299 is an error
  MsStatusCompare compare;
  MsPollErrors poll_errors;
  bool notices;                  // "cloud_status" messages to the request's client id
  int poll_line_every;           // 0: no poll line
  std::string_view poll_line_head;  // "Task " / "MS Task "
  std::string_view poll_line_mid;   // " status check " / " poll "
  std::string_view poll_line_sep;   // ": " / ": status="
  // Written once the task id is known: head, then on ms/generate model + "), ID: ", then the id.
  std::string_view submit_line;
  bool submit_line_names_model;
  bool resumed_prompt;           // the record's prompt is "Resumed " + task id
  std::string_view record_type;
  bool record_model;
  MsBroadcast broadcast;
  MsAnswer answer;
  MsFailureDetail failure;
  MsTimeout timeout;
  std::string_view guard_prefix;
  bool download_error_line;      // "Download error: <text>" when storing the image fails
};

extern const ModelScopeProfile kAngleGenerateProfile;
extern const ModelScopeProfile kAnglePollProfile;
extern const ModelScopeProfile kZImageProfile;
extern const ModelScopeProfile kMsGenerateProfile;

// What the exchange uses of the program.
struct ModelScopeServices {
  const Config& config;               // locations, keys
  http::Client& client;
  std::string root;                   // the inference API root, no trailing "/"
  diagnostics::ConnectionManager& hub;
  const EventLoopHandle& loop;        // where a handed-off broadcast goes
  std::mutex& history_lock;
  providers::WaitClock clock;
  const providers::CancelSignal* cancel = nullptr;  // program stop: waits and requests end
  int server_port = 0;                // the image download keeps off this server's own port
  std::uint64_t max_image_bytes = helpers::kRemoteMediaMaxBytes;  // the download's byte cap
  std::chrono::milliseconds exchange_timeout{30'000};  // connect, read, write of submit and polls
  std::chrono::milliseconds download_timeout{5'000};   // connect, read, write of the image
  diagnostics::LineSink console = diagnostics::stdout_lines();
};

// One task as a route hands it over, every check already made.
struct ModelScopeTask {
  std::string key = {};     // without "Bearer"
  Json body = {};           // the submit body (unused when the profile does not submit)
  std::string task_id = {}; // when the profile does not submit
  std::string model = {};   // ms/generate: the submit line and the record
  std::string prompt = {};  // as received, for the record
  std::string client_id = {};  // "" sends no notice
};

// The answer of a finished task: {"url", "task_id"}, {"url"} or the pending object. Throws
// morvat::Error for every refusal (the submit's own status, 400 from the guard, 502, 504) and
// providers::ImageTaskCancelled when the program stops.
Json run_modelscope_task(const ModelScopeProfile& profile, const ModelScopeServices& services,
                         const ModelScopeTask& task);

// Stores the image at `url` as a new "MV-....png" in the results folder and returns its local
// URL; nullopt (no file left) for any answer other than 200. Throws for network, cap and file
// failures (no file left either). The request carries no header of its own, follows no redirect,
// passes the URL guard and is streamed to disk.
std::optional<std::string> store_modelscope_image(const ModelScopeServices& services, const std::string& url);

}  // namespace morvat::generation
