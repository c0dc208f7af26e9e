/*
 * Turns one image request into a batch of generated pictures and the record that is stored in the
 * history and then broadcast. The request is first planned into a context that the slots share and
 * only read, with one contract per picture. Each slot then generates, checks, saves and inspects
 * its own picture, on other threads when the services can run jobs and otherwise on the batch's
 * own thread. In count mode, pictures reported as duplicates are generated once more, one by one,
 * before the results are gathered in slot order. An exception in a slot ends the batch, whereas a
 * failed check is retried once and then reported beside the picture.
 */
#include "generation/online_image.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation/error_wording.hpp"
#include "generation/variant_diversity.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "helpers/provider_answers.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "media/image.hpp"
#include "media/references.hpp"
#include "skills/design_direction.hpp"
#include "skills/multi_concept.hpp"
#include "skills/variant_mode.hpp"

namespace morvat::generation {

namespace {

using helpers::member_text;
using helpers::value_text;

// Gives `member` something to refer to when a key is absent, so it can return a reference in every
// case.
const Json kNull;

// The reference points into `object` or at `kNull`, so `object` must outlive it; a temporary would
// leave it dangling. A missing key, a null value and a parent that is no object all look the same
// to the caller, which lets lookups be nested without checks in between.
const Json& member(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? value::get(object, key) : nullptr;
  return v ? *v : kNull;
}

Json qa_record(std::string_view status, std::string_view flag, std::string_view reason, std::int64_t retry_count) {
  return Json{{"status", status}, {"flag", flag}, {"reason", reason}, {"retry_count", retry_count}};
}

Json initial_qa() { return qa_record("unverified", "", "", 0); }

std::string provider_display_name(const Json& provider) {
  std::string name = member_text(provider, "name");
  return name.empty() ? member_text(provider, "id") : name;
}

// The bytes of a base64 image result; none for a URL result or a value that does not decode.
std::optional<std::string> slot_image_bytes(const Json& image) {
  if (member_text(image, "type") != "b64") return std::nullopt;
  const Json& v = member(image, "value");
  if (!v.is_string()) return std::nullopt;
  auto bytes = base64::decode_lenient(v.get_ref<const std::string&>());
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Removes the probe file on every path out of the detector step.
struct ProbeFile {
  // Empty until the file has really been created, so the destructor has nothing to remove when no
  // name could be taken.
  fs::path path;
  ~ProbeFile() {
    if (path.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// The detector's verdict on a decoded picture: written once as PNG under a fresh exclusive name
// in the temporary folder, read by the detector, removed again. Any failure is "unverified", a
// shortage of the image library too: the picture was answered and saved, and stays.
Json detector_verdict(const OnlineImageServices& services, const media::Image& image) {
  try {
    const std::string png = media::encode_png(image);
    ProbeFile probe;
    // Up to 100 random names are tried, and the path is recorded only after the exclusive create
    // succeeds. A file that already has the candidate name is therefore not adopted, and not
    // deleted by the guard either.
    for (int attempt = 0; attempt < 100 && probe.path.empty(); ++attempt) {
      const fs::path candidate = services.temp_dir / ("morvat-variant-probe-" + ids::random_hex(12) + ".png");
      if (files::create_exclusive(candidate, png)) probe.path = candidate;
    }
    if (probe.path.empty()) return Json{{"status", "unverified"}};
    Json verdict = services.detector(probe.path);
    // A verdict that is no object counts as "unverified", so callers can read the status member
    // without checking the type first.
    return verdict.is_object() ? verdict : Json{{"status", "unverified"}};
  } catch (...) {
    return Json{{"status", "unverified"}};
  }
}

// Fractions are cut towards zero, so 2.9 gives 2; text, booleans and null give the fallback.
std::int64_t whole_number_or(const Json& v, std::int64_t fallback) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return fallback;
}

}  // namespace

// Sets the five check and contract hooks and returns the same object for chaining. Hooks such as
// `generate`, `save` and `save_history` are left as they are and must be set by the caller before
// a batch runs.
OnlineImageServices& OnlineImageServices::with_standard_checks() {
  slot_check = [](const Json& image, std::string_view ratio) { return _aspect_ratio_slot_check(image, ratio); };
  receipt = [](const Json& raw) { return skills::extract_single_subject_report(raw); };
  detector = [](const fs::path& png) { return skills::detect_multi_concept(png); };
  count_contract = [](std::int64_t index, const Json& total, const Json& batch_id, const Json& slider, std::int64_t retry) {
    return skills::build_count_variant_spec(index, total, batch_id, slider, nullptr, retry);
  };
  batch_contracts = [](const Json& mode, const Json& count, const Json& batch_id, const Json& slider) {
    return skills::build_variant_batch_specs(mode, count, batch_id, slider);
  };
  return *this;
}

BatchContext plan_online_image_batch(const OnlineImageServices& services, const models::OnlineImageRequest& payload) {
  BatchContext c;
  // Kept as a pointer, not a copy: the request must live as long as the context does.
  // `build_online_image_result` points it at its own copy once the run holds one.
  c.payload = &payload;

  // Provider and model.
  c.provider = services.resolve_provider(payload.provider_id, payload.model);
  const Json& models_list = member(c.provider, "image_models");
  // The provider's first listed model is the default; the service-wide default serves only when
  // the list is missing or empty.
  c.default_model = models_list.is_array() && !models_list.empty() ? value_text(models_list.front())
                                                                    : services.default_image_model();
  c.model = helpers::selected_model(Json(payload.model), c.default_model);

  // Workflow parameters: a shallow copy; the request's own object is never changed.
  Json& params = c.base_workflow_params;
  params = payload.workflow_params.is_object() ? payload.workflow_params : Json::object();

  // Frozen aspect ratio and effective size: the first explicit ratio of four candidates.
  std::string explicit_ratio;
  // Order decides: the request's own fields come before the workflow parameters, and blank or
  // automatic values are passed over. With an automatic `aspect_ratio`, a `requested_aspect_ratio`
  // of "16:9" and "1:1" in the parameters, "16:9" is taken and the parameters are not considered.
  for (const std::string& candidate :
       {payload.aspect_ratio, payload.requested_aspect_ratio, value_text(member(params, "requested_aspect_ratio")),
        value_text(member(params, "aspect_ratio"))}) {
    const std::string trimmed(text::trim(candidate));
    if (!trimmed.empty() && !_is_aspect_ratio_auto(std::string_view(trimmed))) {
      explicit_ratio = trimmed;
      break;
    }
  }
  c.frozen_aspect_ratio = canonical_aspect_ratio(explicit_ratio, payload.size);
  c.effective_size = payload.size;
  // A settled ratio is written under both keys together with the contract marker, and the size is
  // aligned to it, so the parameters, the size and the later slot check agree on one shape.
  if (!c.frozen_aspect_ratio.empty()) {
    params["aspect_ratio"] = c.frozen_aspect_ratio;
    params["requested_aspect_ratio"] = c.frozen_aspect_ratio;
    params["aspect_ratio_contract"] = USER_ASPECT_RATIO_HARD_OVERRIDE_V1;
    c.effective_size = align_size_to_aspect_ratio(c.effective_size, c.frozen_aspect_ratio);
  } else {
    for (const char* key : {"aspect_ratio", "requested_aspect_ratio", "aspect_ratio_contract"}) params.erase(key);
    // With no explicit ratio this repeats the call above with the same arguments. It can differ
    // when an explicit ratio was given but had no canonical form: the size alone then decides, and
    // the ratio keys stay out of the base parameters.
    c.frozen_aspect_ratio = canonical_aspect_ratio("", c.effective_size);
  }

  // Variant mode: a stray abc_strategy never turns a count request into a comparison.
  Json requested_mode = member(params, "variant_mode");
  if (text::trim(value_text(requested_mode)).empty() && member(params, "abc_strategy").is_object() &&
      !skills::is_count_mode_request(params)) {
    requested_mode = skills::VARIANT_MODE_ABC_COMPARE;
  }
  c.variant_mode = skills::normalize_variant_mode(requested_mode, member(params, "abc_compare_active"));
  if (c.variant_mode == skills::VARIANT_MODE_COUNT) {
    // This has to happen before the slider snapshot and the contracts are made below, since both
    // can draw on these parameters and would otherwise carry comparison settings into a count
    // batch.
    for (const char* stale_key : {"abc_strategy", "abc_role", "abc_delta"}) params.erase(stale_key);
    params["abc_compare_active"] = false;
  }

  // Count (the request's n only as the fallback), batch id and slider snapshot.
  Json count_value = 1;
  // The key's presence decides, not its value: with `requested_count` 3 and `n` 1, 3 goes on to be
  // normalized. Without the key an `n` of 4 gives 4, and an `n` of 0 leaves the default of 1.
  if (params.contains("requested_count")) {
    count_value = params["requested_count"];
  } else if (payload.n != 0) {
    count_value = payload.n;
  }
  c.requested_count = skills::normalize_variant_count(count_value, c.variant_mode);
  const Json& batch_id = member(params, "batch_id");
  c.batch_id = value::is_empty(batch_id) ? "batch-" + services.new_hex_id() : value_text(batch_id);
  const Json& slider = member(params, "slider_snapshot");
  // Without a snapshot from the request, the cleaned parameters serve as one, including the frozen
  // ratio set above.
  c.slider_snapshot = value::is_empty(slider) ? params : slider;

  // The length of this list sets how many slots the batch runs; `requested_count` is what is
  // reported and passed on.
  c.variant_contracts = services.batch_contracts(c.variant_mode, c.requested_count, c.batch_id, c.slider_snapshot);

  // References that carry a URL; the mask by role or name, the base by position.
  for (const models::AIReference& r : payload.reference_images) {
    if (r.url.empty()) continue;
    c.refs.push_back(Json{{"url", r.url}, {"name", r.name}, {"role", r.role}, {"kind", r.kind}, {"mime", r.mime}});
  }
  // `mask_index` and `base_index` count within this list, not within `refs`, so they must not be
  // used to index the latter.
  c.image_refs = media::image_references(c.refs);
  for (std::size_t i = 0; i < c.image_refs.size(); ++i) {
    const Json& ref = c.image_refs[i];
    // The first match wins, by role "mask" in any letter case or by a name ending in "_mask.png".
    if (text::lower(text::trim(member_text(ref, "role"))) == "mask" ||
        text::lower(member_text(ref, "name")).ends_with("_mask.png")) {
      c.mask_index = i;
      break;
    }
  }
  for (std::size_t i = 0; i < c.image_refs.size(); ++i) {
    // An unset mask index compares unequal to every position, so without a mask the first image is
    // the base. With the mask at 0 the base is 1, and when the mask is the sole image there is no
    // base.
    if (c.mask_index != i) {
      c.base_index = i;
      break;
    }
  }
  return c;
}

// Produces one slot's picture: generate, check the ratio, read the answer's own report, save, run
// the detector, then build the result record. A failed check starts the loop again while its retry
// is unused. It reads the shared context without changing it, so several slots can run it at once.
// A nonzero `qa_retry` marks a regeneration after the diversity check.
Json generate_one(const OnlineImageServices& services, const BatchContext& c, const Json& contract, std::int64_t qa_retry) {
  const models::OnlineImageRequest& payload = *c.payload;
  Json slot_contract = contract;
  // A regeneration gets a newly built contract for the same variant index instead of the one that
  // led to the duplicate. A missing index falls back to 1 and a missing total to the requested
  // count.
  if (qa_retry != 0) {
    const Json& total = member(contract, "variant_total");
    slot_contract = services.count_contract(whole_number_or(member(contract, "variant_index"), 1),
                                    value::is_empty(total) ? Json(c.requested_count) : total, c.batch_id,
                                    c.slider_snapshot, qa_retry);
  }

  Json slot_params = skills::merge_variant_params(c.base_workflow_params, slot_contract);
  // Written after the merge, so the batch-wide values win over whatever the contract carries under
  // the same keys.
  slot_params["batch_id"] = c.batch_id;
  slot_params["variant_mode"] = c.variant_mode;
  slot_params["requested_count"] = c.requested_count;
  slot_params["variant_total"] = c.requested_count;
  // Each call asks for a single picture, and the batch size is told through `variant_total`. In a
  // batch of 4 there are four calls with these counts at 1 and the total at 4; leaving the counts
  // at 4 could ask for 16 pictures.
  for (const char* key : {"generation_count", "variant_count", "count", "scheme_count", "result_count"}) slot_params[key] = 1;
  slot_params["variant_qa_retry"] = qa_retry;
  if (!c.frozen_aspect_ratio.empty()) {
    slot_params["requested_aspect_ratio"] = c.frozen_aspect_ratio;
    slot_params["aspect_ratio"] = c.frozen_aspect_ratio;
  }

  const std::string provider_id = member_text(c.provider, "id");
  const Json base_ref = c.base_index ? c.image_refs[*c.base_index] : Json();
  const Json mask_ref = c.mask_index ? c.image_refs[*c.mask_index] : Json();
  // The budgets belong to the whole call and are not reset between attempts. The longest path is
  // four generations: the first fails the ratio, the second the report, the third the detector,
  // and the fourth is kept whatever its checks say. At most two of these are saved, as only the
  // detector's retry comes after a save.
  std::int64_t aspect_retry = 0, subject_retry = 0, concept_retry = 0;
  // Once an attempt has failed the ratio twice, later saves of the call skip the final ratio
  // check, so a check that cannot be met never refuses the slot.
  bool aspect_failed = false;

  for (;;) {
    ImageAnswer answer = services.generate(SlotGeneration{payload.prompt, c.effective_size, payload.quality, c.model,
                                                          c.image_refs, provider_id, slot_params, c.frozen_aspect_ratio});
    Json& image = answer.image;
    std::string locked = value_text(member(slot_params, "locked_product_category"));
    // "OTHER" stands for no locked category; the aggregation compares against this exact word.
    if (locked.empty()) locked = "OTHER";

    // The verdict of this attempt's own image.
    Json aspect_qa = initial_qa();
    if (!c.frozen_aspect_ratio.empty() && !value::is_empty(image)) {
      const SlotCheck check = services.slot_check(image, c.frozen_aspect_ratio);
      if (!check.ok) {
        if (aspect_retry < 1) {
          ++aspect_retry;
          // Starting over here, before the save, means the rejected picture is not stored.
          continue;
        }
        aspect_failed = true;
        aspect_qa = qa_record("failed", "ASPECT_RATIO_INCONSISTENT",
                              "requested " + c.frozen_aspect_ratio + ", actual " + check.actual_size, aspect_retry);
      }
    }

    // No receipt means the answer carried no usable report, which is recorded as "unverified" and
    // costs no retry; a "failed" status alone triggers one.
    const std::optional<Json> receipt = services.receipt(answer.raw);
    const bool receipt_failed = receipt && member_text(*receipt, "status") == "failed";
    if (receipt_failed && subject_retry < 1) {
      ++subject_retry;
      continue;
    }

    ImageSaveOptions save_options;
    save_options.prefix = "online_";
    save_options.size = c.effective_size;
    save_options.quality = payload.quality;
    save_options.provider_name = provider_display_name(c.provider);
    save_options.model = c.model;
    save_options.base_ref = base_ref;
    save_options.mask_ref = mask_ref;
    save_options.expected_aspect_ratio = aspect_failed ? std::string() : c.frozen_aspect_ratio;
    save_options.skip_ratio_check = aspect_failed;
    // The image is passed by mutable reference, so the decoding below works on whatever the save
    // leaves in it.
    std::string url = services.save(image, save_options);

    // No category is compared here: the record carries the locked category along, and its status
    // stays "unverified".
    const Json category_qa = {{"locked_product_category", locked},
                              {"reported_product_category", "OTHER"},
                              {"status", "unverified"},
                              {"retry_count", 0}};
    Json subject_qa = qa_record(!receipt ? "unverified" : (receipt_failed ? "failed" : "passed"),
                                receipt_failed ? skills::MULTI_CONCEPT_FLAG : "",
                                receipt ? value_text(member(*receipt, "reason")) : std::string(), subject_retry);
    Json concept_qa = initial_qa();

    // Decoded once, for the detector and the signature; a picture that cannot be decoded now
    // (a shortage of the image library included) is unverified and has no signature.
    const std::optional<std::string> bytes = slot_image_bytes(image);
    std::optional<media::Image> decoded;
    if (bytes) {
      try {
        decoded = media::decode(*bytes);
      } catch (...) {
      }
    }
    // The detector is skipped for a picture the report has already failed and for one without
    // base64 bytes, such as a URL result; the record then keeps its initial "unverified".
    if (!receipt_failed && !value::is_empty(image) && bytes) {
      const Json verdict = decoded ? detector_verdict(services, *decoded) : Json{{"status", "unverified"}};
      const std::string status = member_text(verdict, "status");
      if (status == "failed") {
        if (concept_retry < 1) {
          ++concept_retry;
          continue;  // the saved file stays, referenced by nothing
        }
        const std::string flag = member_text(verdict, "flag");
        concept_qa = qa_record("failed", flag.empty() ? std::string(skills::MULTI_CONCEPT_FLAG) : flag,
                               value_text(member(verdict, "reason")), concept_retry);
      } else {
        concept_qa = qa_record(status.empty() ? "unverified" : status, "", "", concept_retry);
      }
    }
    // Taken from the picture that is finally kept, for the diversity check over the batch; null
    // when there are no decoded pixels.
    Json signature = decoded ? _variant_image_signature(*decoded) : Json();
    decoded.reset();

    // The contract goes back with the result because the batch later finds a slot by its
    // `variant_index` and hands this contract to a regeneration. Both ratio keys are always
    // present, as "" when none was set.
    Json result_contract = slot_contract.is_object() ? slot_contract : Json::object();
    for (const char* key : {"requested_aspect_ratio", "aspect_ratio"}) {
      const Json* v = value::get(slot_params, key);
      result_contract[key] = v ? *v : Json("");
    }
    return Json{{"url", std::move(url)},
                {"raw", std::move(answer.raw)},
                {"category_qa", category_qa},
                {"single_subject_qa", std::move(subject_qa)},
                {"multi_concept_qa", std::move(concept_qa)},
                {"aspect_ratio_qa", std::move(aspect_qa)},
                {std::string(kSlotContractKey), std::move(result_contract)},
                {"signature", std::move(signature)}};
  }
}

namespace {

// The batch's save, noting every picture it stored anew (a local picture the answer named comes
// back as it was, and is not the batch's to remove).
std::function<std::string(Json&, const ImageSaveOptions&)> noting_saves(
    std::function<std::string(Json&, const ImageSaveOptions&)> save, std::shared_ptr<SavedPictures> pictures) {
  return [save = std::move(save), pictures = std::move(pictures)](Json& image, const ImageSaveOptions& options) {
    std::string url = save(image, options);
    // Noted only after the save has returned, so a save that throws leaves no entry.
    pictures->stored(url, image_value(image));
    return url;
  };
}

// The slots of one batch while they run. Owned jointly by the batch and every slot job, so a job
// that outlives a failed batch ends safely; its result is then dropped, and the batch's place
// stays taken until it has ended.
struct SlotRun {
  // The slot count is fixed here because atomics cannot be moved, so `claimed` could not grow
  // later. Services and request are copied, as a job may still be running after the caller's own
  // objects are gone.
  SlotRun(const OnlineImageServices& services, const models::OnlineImageRequest& payload, std::size_t count)
      : services(services), payload(payload), results(count), claimed(count) {}

  OnlineImageServices services;
  models::OnlineImageRequest payload;
  // Filled before the first job starts and only read from then on, which is why the slots use it
  // without the lock.
  BatchContext context;
  // Guards `results`, `returned`, `finished` and `failure` once jobs are running; `claimed` and
  // `failed` are atomic and are read without it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<Json>> results;
  std::vector<std::atomic<bool>> claimed;
  std::deque<std::size_t> returned;  // slots whose job went unrun: the batch's thread runs them
  std::size_t finished = 0;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};

  // Takes slot `i` for the calling thread; false when another took it first.
  bool claim(std::size_t i) { return !claimed[i].exchange(true); }

  // Runs slot `i`, which the calling thread has to itself; after a failure the slot is skipped.
  void run(std::size_t i) {
    std::optional<Json> result;
    std::exception_ptr error;
    if (!failed.load()) {
      try {
        result = generate_one(services, context, context.variant_contracts[i], 0);
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::lock_guard lock(mutex);
    // Only the first error is kept; setting `failed` makes slots that have not begun skip their
    // generation.
    if (error && !failure) {
      failure = error;
      failed = true;
    }
    results[i] = std::move(result);
    ++finished;
    cv.notify_all();
  }

  // Hands slot `i` to the batch's own thread.
  void give_back(std::size_t i) {
    std::lock_guard lock(mutex);
    returned.push_back(i);
    cv.notify_all();
  }
};

// A slot's job on another thread. A job that goes unrun (no thread took it, or a stop dropped it
// from the queue) hands its slot back, so every slot runs somewhere and the batch never waits for
// one that never will.
struct SlotTicket {
  SlotTicket(std::shared_ptr<SlotRun> r, std::size_t slot) : run(std::move(r)), i(slot) {}
  // A copy that died early would claim the slot in its destructor and make the real job skip its
  // work, so the ticket is shared by pointer instead.
  SlotTicket(const SlotTicket&) = delete;
  SlotTicket& operator=(const SlotTicket&) = delete;
  ~SlotTicket() {
    // After a job has run, the slot is already claimed and nothing happens. The claim succeeds
    // only if the job was dropped unrun, and the slot then goes to the batch's thread once.
    if (run->claim(i)) run->give_back(i);
  }
  std::shared_ptr<SlotRun> run;
  std::size_t i;
};

// Every slot at once: the first failure ends the wait; otherwise the results in slot order.
Json run_slots(const std::shared_ptr<SlotRun>& run) {
  const std::size_t n = run->results.size();
  // A single slot gains nothing from another thread, so it runs on the batch's own, as do all
  // slots when the services cannot run jobs.
  if (run->services.run_job && n > 1) {
    // Each slot goes to a thread of its own when one is free, so the batch's own thread waits
    // and sees the first failure as it comes.
    for (std::size_t i = 0; i < n; ++i) {
      // The closure holds the ticket through a shared pointer, so copying the closure does not end
      // the ticket; its destructor runs when the last holder lets go.
      auto ticket = std::make_shared<SlotTicket>(run, i);
      run->services.run_job(run->services.place.carry([ticket] {
        if (ticket->run->claim(ticket->i)) ticket->run->run(ticket->i);
      }));
    }
  } else {
    // No lock is needed here, as no other thread knows of the run yet.
    for (std::size_t i = 0; i < n; ++i) run->returned.push_back(i);
  }
  // Slots no thread took run here, one after another (a batch never waits for a thread); a
  // failure among the others is seen once the one running here ends.
  std::unique_lock lock(run->mutex);
  for (;;) {
    // An empty batch passes at once, as 0 finished equals 0 slots, and yields an empty array.
    // Failure is tested first below, so it wins over slots that are still waiting to be run here.
    run->cv.wait(lock, [&] { return run->failure || run->finished == n || !run->returned.empty(); });
    if (run->failure) std::rethrow_exception(run->failure);
    if (run->finished == n) break;
    const std::size_t i = run->returned.front();
    run->returned.pop_front();
    // `run` takes the same mutex to file its result, so holding it here would deadlock; releasing
    // it also lets the other slots finish meanwhile.
    lock.unlock();
    run->run(i);
    lock.lock();
  }
  Json generated = Json::array();
  // Every result is set at this point: a slot is left empty only after a failure, and that has
  // been rethrown above.
  for (auto& r : run->results) generated.push_back(std::move(*r));
  return generated;
}

// Without the hook, a default-constructed scrubber is used.
keys::Scrubber sent_secrets(const OnlineImageServices& services, const Json& provider) {
  return services.sent_secrets ? services.sent_secrets(provider) : keys::Scrubber();
}

// Upstream failures of the HTTP client as the user sees them; everything else passes unchanged
// but for the keys sent, masked (task waits quote 2xx answers).
[[noreturn]] void rethrow_batch_failure(const OnlineImageServices& services, const BatchContext& c,
                                        const models::OnlineImageRequest& payload) {
  try {
    throw;
  } catch (const Error& e) {
    if (std::optional<Error> masked = sent_secrets(services, c.provider).scrubbed(e)) throw *masked;
    throw;
  } catch (const http::ClientError& e) {
    const std::string provider_id = member_text(c.provider, "id");
    if (e.kind() == http::ClientError::Kind::Status) {
      services.log_net_error("生图 HTTP状态错误 provider=" + provider_id + " model=" + c.model + " size=" + payload.size,
                             std::current_exception());
      throw image_upstream_failure(e.status(), e.body(), payload.size, c.model);
    }
    services.log_net_error("生图 网络/TLS错误 provider=" + provider_id + " model=" + c.model, std::current_exception());
    throw Error(502, "请求上游生图接口失败：" + e.message());
  }
}

// The fallback is static because a reference to it is returned and has to outlive the call.
const Json& list_member_or_empty(const Json& record, std::string_view key) {
  static const Json empty_object = Json::object();
  const Json& v = member(record, key);
  return value::is_empty(v) ? empty_object : v;
}

bool any_status_failed(const Json& list) {
  for (const Json& v : list) {
    if (member_text(v, "status") == "failed") return true;
  }
  return false;
}

}  // namespace

Json build_online_image_result(const OnlineImageServices& given, const models::OnlineImageRequest& payload) {
  // Shared with the save wrapper, which lives on in the run's services, so a slot that ends after
  // a failed batch can still report what it stored.
  auto pictures = std::make_shared<SavedPictures>(given.discard);
  OnlineImageServices services = given;
  // Replaced before the services are copied into the run, so slot saves and later regenerations
  // both go through the noting wrapper.
  services.save = noting_saves(given.save, pictures);
  BatchContext planned = plan_online_image_batch(services, payload);
  const std::size_t n = planned.variant_contracts.size();
  auto run = std::make_shared<SlotRun>(services, payload, n);
  // Any exit before `recorded` is set, by exception included, leaves the batch's pictures marked
  // as unrecorded.
  UnlessRecorded keep{pictures};
  run->context = std::move(planned);
  // The plan still points at the caller's request; a job that outlasts this call needs the run's
  // own copy.
  run->context.payload = &run->payload;
  const BatchContext& c = run->context;
  const bool count_mode = c.variant_mode == skills::VARIANT_MODE_COUNT;

  Json generated;
  Json diversity_qa;
  try {
    generated = run_slots(run);
    // Computed in every mode because it is part of the result, while the traces and the
    // regeneration below belong to count mode.
    diversity_qa = _variant_diversity_qa(generated);
    const std::size_t actual = generated.size();
    if (count_mode && actual >= 2) {
      services.trace("DIVERSITY_CHECK_STARTED",
                     Json{{"diversity_check_started", true},
                          {"generation_session_id", c.batch_id},
                          {"variant_mode", "controlled_diversity"},
                          {"requested_count", c.requested_count},
                          {"actual_variant_count", actual},
                          {"similarity_threshold", member(diversity_qa, "threshold")},
                          {"method", member(diversity_qa, "method")}});
      const Json& comparisons = member(diversity_qa, "comparisons");
      services.trace("DIVERSITY_PAIRWISE_SCORES",
                     Json{{"generation_session_id", c.batch_id},
                          {"comparisons", value::is_empty(comparisons) ? Json::array() : comparisons}});
    }
    std::int64_t regenerated = 0;
    // A copy, so the list does not depend on `diversity_qa`, which is replaced further down.
    const Json duplicates = member(diversity_qa, "duplicate_variant_indexes");
    if (count_mode && !value::is_empty(duplicates)) {
      services.trace("DIVERSITY_DUPLICATE_CANDIDATE_DETECTED", Json{{"generation_session_id", c.batch_id},
                                                                    {"duplicate_candidate_detected", true},
                                                                    {"duplicate_variant_indexes", duplicates}});
      for (const Json& index : duplicates) {
        std::optional<std::size_t> slot;
        for (std::size_t i = 0; i < generated.size(); ++i) {
          // The index is matched against the contracts and not used as a position: for a duplicate
          // 3 the slot whose `variant_index` is 3 is regenerated, wherever it sits. An index
          // without a slot is skipped.
          if (json::same_value(member(member(generated[i], kSlotContractKey), "variant_index"), index)) {
            slot = i;
            break;
          }
        }
        if (!slot) continue;
        // Regenerations run one after another on this thread, and an exception here fails the
        // whole batch. The old contract is read until the call returns, and only then is the slot
        // overwritten.
        generated[*slot] = generate_one(services, c, member(generated[*slot], kSlotContractKey), 1);
        ++regenerated;
        services.trace("DIVERSITY_VARIANT_REGENERATED", Json{{"generation_session_id", c.batch_id},
                                                             {"variant_index", index},
                                                             {"variant_regenerated", true},
                                                             {"attempt", 1}});
      }
      // Checked again so the report describes the final pictures. There is no second round:
      // duplicates that remain are reported, not regenerated.
      diversity_qa = _variant_diversity_qa(generated);
    }
    if (count_mode && actual >= 2) {
      services.trace("DIVERSITY_CHECK_SUMMARY",
                     Json{{"generation_session_id", c.batch_id},
                          {"accepted_variant_count", generated.size()},
                          {"regenerated_variant_count", regenerated},
                          {"final_diversity_pass", value::is_empty(member(diversity_qa, "duplicate_variant_indexes"))}});
    }
  } catch (...) {
    rethrow_batch_failure(services, c, payload);
  }

  // Aggregation, in slot order; the check lists cover every slot.
  Json local_urls = Json::array(), category_qa = Json::array(), single_subject_qa = Json::array(),
       multi_concept_qa = Json::array(), aspect_ratio_qa = Json::array(), variant_metadata = Json::array();
  for (const Json& r : generated) {
    const std::string url = member_text(r, "url");
    // Slots without a URL are left out here but keep their place in the check lists, so `images`
    // can be shorter than those lists and positions need not match.
    if (!url.empty()) local_urls.push_back(url);
    category_qa.push_back(member(r, "category_qa"));
    single_subject_qa.push_back(member(r, "single_subject_qa"));
    multi_concept_qa.push_back(list_member_or_empty(r, "multi_concept_qa"));
    aspect_ratio_qa.push_back(list_member_or_empty(r, "aspect_ratio_qa"));
    variant_metadata.push_back(member(r, kSlotContractKey));
  }
  // The first slot's answer stands for the batch: the task id, request id and usage below come
  // from it alone.
  const Json raw = generated.empty() ? Json::object() : member(generated.front(), "raw");

  if (local_urls.empty()) {
    // The upstream answer is quoted in the error only after the keys sent to the provider have
    // been handed to the quoting step for masking.
    const std::string raw_text = raw.is_object() || raw.is_array() ? json::dump(raw) : value::text_form(raw);
    throw Error(502, provider_display_name(c.provider) + " 没有返回图片：" +
                         http::quote_outside(raw_text, sent_secrets(services, c.provider)));
  }

  const std::string provider_id = member_text(c.provider, "id");
  // These stay null when the first answer is no object.
  Json task_id, request_id, raw_usage;
  if (raw.is_object()) {
    if (auto id = helpers::extract_task_id(raw)) task_id = *id;
    request_id = member(raw, "id");
    raw_usage = member(raw, "usage");
  }
  // Takes its own copy of `variant_metadata`, so it has to be built before the result below moves
  // that list away.
  Json params = {{"provider_id", provider_id},
                 {"model", c.model},
                 {"size", c.effective_size},
                 {"aspect_ratio", c.frozen_aspect_ratio},
                 {"requested_aspect_ratio", c.frozen_aspect_ratio},
                 {"aspect_ratio_contract",
                  c.frozen_aspect_ratio.empty() ? std::string() : std::string(USER_ASPECT_RATIO_HARD_OVERRIDE_V1)},
                 {"quality", payload.quality},
                 {"n", c.requested_count},
                 {"reference_images", c.refs},
                 {"variant_mode", c.variant_mode},
                 {"requested_count", c.requested_count},
                 {"batch_id", c.batch_id},
                 {"variant_metadata", variant_metadata}};
  Json result = {{"prompt", payload.prompt},
                 {"images", std::move(local_urls)},
                 {"timestamp", services.clock()},
                 {"type", "online"},
                 {"model", c.model},
                 {"provider_id", provider_id},
                 {"provider_name", provider_display_name(c.provider)},
                 {"task_id", std::move(task_id)},
                 {"request_id", std::move(request_id)},
                 {"params", std::move(params)},
                 {"raw_usage", std::move(raw_usage)},
                 {"variant_mode", c.variant_mode},
                 {"requested_count", c.requested_count},
                 {"abc_compare_active", c.variant_mode == skills::VARIANT_MODE_ABC_COMPARE},
                 {"aspect_ratio", c.frozen_aspect_ratio},
                 {"requested_aspect_ratio", c.frozen_aspect_ratio},
                 {"batch_id", c.batch_id},
                 {"variant_metadata", std::move(variant_metadata)},
                 {"diversity_qa", std::move(diversity_qa)}};
  bool category_locked = false;
  for (const Json& q : category_qa) {
    const Json* locked = q.is_object() ? value::get(q, "locked_product_category") : nullptr;
    // One slot with a category other than "OTHER", or with none recorded, is enough to include the
    // list for the whole batch.
    if (!locked || !(locked->is_string() && locked->get_ref<const std::string&>() == "OTHER")) category_locked = true;
  }
  if (category_locked) result["category_lock_qa"] = std::move(category_qa);
  // A check list appears only if a slot failed it, and then in full: one failure among 4 slots
  // gives 4 records, still in slot order.
  if (any_status_failed(single_subject_qa)) result["single_subject_qa"] = std::move(single_subject_qa);
  if (any_status_failed(multi_concept_qa)) result["multi_concept_qa"] = std::move(multi_concept_qa);
  if (any_status_failed(aspect_ratio_qa)) result["aspect_ratio_qa"] = std::move(aspect_ratio_qa);
  const Json& direction = member(payload.workflow_params, "design_direction_context");
  if (!value::is_empty(direction)) result["design_direction_context"] = direction;

  // From here on exceptions leave unchanged, as these calls lie outside the try block. If the
  // history save throws, `recorded` stays false and nothing is broadcast.
  services.save_history(result);
  // Set between the two calls on purpose: the history now refers to the pictures, so a broadcast
  // that throws must not cause them to be discarded.
  keep.recorded = true;
  services.broadcast(result);
  return result;
}

}  // namespace morvat::generation
