#pragma once
// The online image batch: one image request of the front end becomes a batch of independent
// design variants. The batch fixes its context once (provider, model, one aspect ratio and one
// pixel size, the variant mode and count, the slot plan, the references), runs every slot at the
// same time, generates near-duplicate slots once more one after the other, and builds the online
// history record, which it appends to the generation history and announces as "new_image".
//
// A slot (`generate_one`) asks the provider for one image and checks it: the aspect-ratio slot
// check and the provider's single-subject receipt before the save, the offline multi-product
// detector after it. Each check that rejects an image asks once for a new image of the same
// slot; a second rejection is only reported.
//
// Everything the batch uses of the running program comes in as one struct of callables
// (OnlineImageServices), so tests script the provider, the checks and the clock. The batch blocks
// its caller (run it on the outside-call executor); its slots run as jobs through `run_job`, and
// the batch thread runs any slot whose job no thread took itself, so batches waiting on their
// slots can never starve each other of threads. Every slot job carries the batch's `place`: when
// the batch fails at its first failed slot, the slots still running on other threads go on to
// their end, and the place that admitted the batch is given back only when the last of them has
// ended. A batch that fails removes every picture its saves stored (`discard`), those of slots
// that end after the failure included, so no picture stays that no record names.
//
// Once the upstream has answered, a step that only looks at the picture (the slot check, the
// decoding for the detector and the signature, the detector) never refuses the work for a
// passing shortage of the image library: it gives its own fallback (ratio not measured,
// "unverified", no signature) and the picture is recorded.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/scrubber.hpp"
#include "generation/image_checks.hpp"
#include "generation/image_generation.hpp"
#include "generation/image_saver.hpp"
#include "http/work_place.hpp"
#include "models/generation.hpp"

namespace morvat::generation {

namespace fs = std::filesystem;

// One attempt of a slot as the generator receives it (the arguments of generate_ai_image).
struct SlotGeneration {
  std::string_view prompt;
  std::string_view size;
  std::string_view quality;
  std::string_view model;
  const Json& reference_images;
  std::string_view provider_id;
  Json& workflow_params;  // the slot's parameters; the generator may add keys
  std::string_view aspect_ratio;
};

struct OnlineImageServices {
  // The provider entry that runs the batch (resolve_image_provider); its 400 passes on.
  std::function<Json(std::string_view provider_id, std::string_view model)> resolve_provider;
  // The IMAGE_MODEL setting, used when the provider lists no image model.
  std::function<std::string()> default_image_model;
  // One image for one attempt (generate_ai_image); its errors end the slot.
  std::function<ImageAnswer(const SlotGeneration&)> generate;
  // Stores an image in the results folder and returns its local URL (save_ai_image_to_output).
  std::function<std::string(Json& image, const ImageSaveOptions&)> save;
  // Appends the record to the generation history (the record gains its timestamp when missing).
  std::function<void(Json& record)> save_history;
  // Removes a picture `save` stored that no record will name (the batch failed). Empty: kept.
  std::function<void(std::string_view url)> discard;
  // Hands the record to the live-update hub as "new_image"; never waited for.
  std::function<void(const Json& record)> broadcast;
  // One generation trace event with its fields in order.
  std::function<void(std::string_view event, const Json& fields)> trace;
  // The "[NET-ERR]" console line of a failed upstream call.
  std::function<void(std::string_view label, const std::exception_ptr& error)> log_net_error;
  // The keys the calls for `provider` send (providers::provider_secrets): masked in every failure
  // the batch words from upstream answers. Empty: nothing masked.
  std::function<keys::Scrubber(const Json& provider)> sent_secrets;
  // Wall-clock seconds since the epoch, with fraction.
  std::function<double()> clock;
  // 32 lower-case hex digits of a new random UUID.
  std::function<std::string()> new_hex_id;
  // Starts a job on another thread; false when it was not accepted (the batch then runs it).
  // Empty: every slot runs on the batch's own thread, one after the other.
  std::function<bool(std::function<void()>)> run_job;
  // What admitted the batch (its connection's slot, or its canvas task's place); every job
  // handed to `run_job` carries it.
  http::WorkPlace place;

  // Deterministic collaborators, replaceable by tests.
  std::function<SlotCheck(const Json& image, std::string_view ratio)> slot_check;
  std::function<std::optional<Json>(const Json& raw)> receipt;
  std::function<Json(const fs::path& png)> detector;
  std::function<Json(std::int64_t index, const Json& total, const Json& batch_id, const Json& slider_snapshot,
                     std::int64_t retry)>
      count_contract;
  std::function<Json(const Json& mode, const Json& count, const Json& batch_id, const Json& slider_snapshot)>
      batch_contracts;
  // Where the detector's probe PNG is written (created exclusively, always removed).
  fs::path temp_dir = fs::temp_directory_path();

  // The deterministic collaborators set to the system's own (slot check, receipt, detector, contract
  // builders); the rest stays as given.
  OnlineImageServices& with_standard_checks();
};

// The batch's context, fixed before the first slot starts and only read afterwards.
struct BatchContext {
  const models::OnlineImageRequest* payload = nullptr;
  Json provider;
  std::string default_model;
  std::string model;
  Json base_workflow_params = Json::object();
  std::string frozen_aspect_ratio;
  std::string effective_size;
  std::string variant_mode;
  std::int64_t requested_count = 1;
  std::string batch_id;
  Json slider_snapshot;
  Json variant_contracts = Json::array();
  Json refs = Json::array();
  Json image_refs = Json::array();
  std::optional<std::size_t> mask_index;  // into image_refs
  std::optional<std::size_t> base_index;
};

// Steps 1 to 7 of the batch: everything the slots read. Throws the 400 of the provider or model.
BatchContext plan_online_image_batch(const OnlineImageServices& services, const models::OnlineImageRequest& payload);

// One slot: the attempts with their checks, the save, the detector and the signature. Returns the
// slot result {url, raw, category_qa, single_subject_qa, multi_concept_qa, aspect_ratio_qa,
// the slot's variant contract as used (under kSlotContractKey), signature}. Errors of the generator, the slot check and the save pass on unchanged.
Json generate_one(const OnlineImageServices& services, const BatchContext& context, const Json& contract,
                  std::int64_t qa_retry = 0);

// The whole batch: the online history record, already saved and broadcast. Upstream status
// errors become that status with "上游生图接口错误：" (or the friendly guidance); other client
// failures 502 "请求上游生图接口失败："; a batch without any image 502 "<name> 没有返回图片：...".
// HTTP errors (UpstreamTaskError included), jimeng::JimengPendingError and other failures pass on.
Json build_online_image_result(const OnlineImageServices& services, const models::OnlineImageRequest& payload);

}  // namespace morvat::generation
