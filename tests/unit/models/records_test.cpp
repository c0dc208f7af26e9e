// The defaults of every request record, and which records need which keys.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/requests.hpp"

namespace morvat::models {
namespace {

using Run = std::function<std::optional<Json>(Json body, Json& errors)>;

// Builds the check for one record type as a plain callable: validate<R> takes the body in, and
// to_json writes the accepted record out again. The type lives only in the template argument, so
// the result is a Run whatever R is, and rows about unrelated records can share one table.
template <class R>
Run run() {
  // Nothing is captured, so a row can be copied and called repeatedly; what a call learns goes out
  // through its result and the caller's errors array.
  return [](Json body, Json& errors) -> std::optional<Json> {
    // The body is handed over by move, since the lambda owns its parameter and has no further use
    // for it. Limits{} applies the default length bounds, so no settings file can change the
    // outcome of a row.
    auto record = validate<R>(std::move(body), errors, Limits{});
    // nullopt stands for a refused body, with the reasons left in errors. This has to come before
    // the dereference below.
    if (!record) return std::nullopt;
    return to_json(*record);
  };
}

// One row of the table that both default tests walk. The first test feeds input and compares the
// output with expected; the second ignores both, feeds {} and compares the failures with required.
// The two views have to agree: a key listed in required must also stand in input, or the first
// test is refused.
struct Golden {
  // Used only in SCOPED_TRACE, to say which record a failure belongs to; a wrong name would
  // mislead the reader but not change the outcome.
  const char* record;
  // Bound to its record by run<R>() and not by the name above; the table pairs the two by hand.
  Run run;
  // Two rows go further and send one empty item, as in {"items":[{}]}, so that the defaults of the
  // nested record show in the output too. A required key gets a value that just passes: "p" for a
  // prompt that may not be empty, but "" for the message of ChatRequest.
  const char* input;     // {} plus the required keys
  // Null only for RunningHubWorkflowConfig, whose text expected_of puts together.
  const char* expected;  // every field, in declaration order
  // The order matters, because failures are compared as an array: for VisualFidelityRequest, skill
  // has to be reported before source_url. Left empty, it states that {} is accepted.
  std::vector<std::string> required;  // keys that {} lacks, in order
};

// The defaults of one RunningHub field item, needed twice: as the expected output of
// RunningHubWorkflowConfigField and, through expected_of, as the single item inside
// RunningHubWorkflowConfig. The adjacent literals join into one complete JSON object without a
// trailing comma, so the text can be spliced into an array. Here min, max and step default to
// empty text, not to null.
const char* kRhField =
    R"({"id":"","nodeId":"","fieldName":"","fieldValue":"","fieldType":"TEXT","label":"",)"
    R"("enabled":true,"sourceFromUpstream":true,"group":"","note":"","options":[],)"
    R"("random_enabled":false,"min":"","max":"","step":"","imageOrder":0,"required":false})";

// Builds the table anew on each call, so the tests share no state. Keys in expected follow the
// record and not the input: ImageTaskQueryRequest is given only task_id, yet provider_id comes
// first in its output. Numbers are written in the form the field holds, so the timestamp 5 sent to
// DeleteHistoryRequest is expected as 5.0.
std::vector<Golden> goldens() {
  // A default of null is distinct from an empty one: CloudGenRequest leaves api_key as empty text
  // but client_id as null, and swapping the two fails the comparison. Nested records are written
  // out in full, as in WorkflowRunRequest, where sending config as {} brings back its title,
  // fields and mini_cards.
  return {
      {"AIReference", run<AIReference>(), "{}",
       R"({"url":"","name":"","role":"","kind":"","mime":""})", {}},
      {"OnlineImageRequest", run<OnlineImageRequest>(), R"({"prompt":"p"})",
       R"({"prompt":"p","provider_id":"comfly","model":"","size":"1024x1024","aspect_ratio":"",)"
       R"("requested_aspect_ratio":"","quality":"auto","n":1,"reference_images":[],)"
       R"("workflow_params":{}})",
       {"prompt"}},
      {"PromptPreviewRequest", run<PromptPreviewRequest>(), "{}",
       R"({"prompt":"","provider":"comfly","model":"","reference_images":[],"workflow_params":{}})",
       {}},
      {"ImageTaskQueryRequest", run<ImageTaskQueryRequest>(), R"({"task_id":"t"})",
       R"({"provider_id":"comfly","task_id":"t"})", {"task_id"}},
      {"CanvasVideoRequest", run<CanvasVideoRequest>(), R"({"prompt":"p"})",
       R"({"prompt":"p","provider_id":"comfly","model":"veo3-fast","duration":5,)"
       R"("aspect_ratio":"16:9","resolution":"","size":"","images":[],"videos":[],"audios":[],)"
       R"("enhance_prompt":false,"enable_upsample":false,"watermark":false,"seed":null,)"
       R"("camerafixed":false,"return_last_frame":false,"generate_audio":false,)"
       R"("multimodal":false,"trusted_asset":false,"task_type":"PRODUCT_VIDEO",)"
       R"("selected_action":"生成视频","allow_category_change":false})",
       {"prompt"}},
      {"GenerateRequest", run<GenerateRequest>(), "{}",
       R"({"prompt":"","width":1024,"height":1024,"workflow_json":"","params":{},)"
       R"("type":"zimage","client_id":"","convert_to_jpg":false,"base_ref":{},"mask_ref":{},)"
       R"("enforce_mask_composite":false,"workflow_params":{},"reference_images":[]})",
       {}},
      {"VisualFidelityRequest", run<VisualFidelityRequest>(),
       R"({"skill":"TRUE_UPSCALE","source_url":"/output/a.png"})",
       R"({"skill":"TRUE_UPSCALE","source_url":"/output/a.png","provider_mode":"CLOUD",)"
       R"("internal_mode":false,"target_resolution":"5.5K","detail_level":"auto",)"
       R"("denoise_level":"light","sharpening":"auto","restore_level":"standard"})",
       {"skill", "source_url"}},
      {"DeleteHistoryRequest", run<DeleteHistoryRequest>(), R"({"timestamp":5})",
       R"({"timestamp":5.0})", {"timestamp"}},
      {"WorkflowField", run<WorkflowField>(), R"({"id":"f"})",
       R"({"id":"f","node":"","input":"","name":"","type":"text","default":null,"min":null,)"
       R"("max":null,"step":null,"options":[],"random_enabled":false})",
       {"id"}},
      {"WorkflowConfig", run<WorkflowConfig>(), "{}",
       R"({"title":"","fields":[],"mini_cards":{}})", {}},
      {"WorkflowUploadRequest", run<WorkflowUploadRequest>(), R"({"name":"a","workflow":{}})",
       R"({"name":"a","workflow":{}})", {"name", "workflow"}},
      {"WorkflowRunRequest", run<WorkflowRunRequest>(), R"({"config":{}})",
       R"({"fields":{},"config":{"title":"","fields":[],"mini_cards":{}},"client_id":""})",
       {"config"}},
      {"ComfyInstancesPayload", run<ComfyInstancesPayload>(), "{}",
       R"({"instances":[],"api_key":null})", {}},
      {"CloudGenRequest", run<CloudGenRequest>(), R"({"prompt":"p"})",
       R"({"prompt":"p","api_key":"","model":"","resolution":"1024x1024","type":"zimage",)"
       R"("image_urls":[],"loras":null,"client_id":null})",
       {"prompt"}},
      {"CloudPollRequest", run<CloudPollRequest>(), R"({"task_id":"t"})",
       R"({"task_id":"t","api_key":"","client_id":null})", {"task_id"}},
      {"MsGenerateRequest", run<MsGenerateRequest>(), R"({"prompt":"p"})",
       R"({"prompt":"p","api_key":"","model":"black-forest-labs/FLUX.2-klein-9B",)"
       R"("image_urls":[],"width":0,"height":0,"size":"","loras":null,"client_id":null})",
       {"prompt"}},
      {"TempShUploadRequest", run<TempShUploadRequest>(), "{}", R"({"url":""})", {}},
      {"CloudVideoUploadRequest", run<CloudVideoUploadRequest>(), "{}",
       R"({"url":"","service":"auto"})", {}},
      {"RunningHubSubmitRequest", run<RunningHubSubmitRequest>(), "{}",
       R"({"webappId":"","nodeInfoList":[],"instanceType":"","useWallet":false})", {}},
      {"RunningHubWorkflowSubmitRequest", run<RunningHubWorkflowSubmitRequest>(), "{}",
       R"({"workflowId":"","nodeInfoList":[],"workflow":null,"useWallet":false})", {}},
      {"RunningHubUploadAssetRequest", run<RunningHubUploadAssetRequest>(), "{}",
       R"({"url":"","useWallet":false})", {}},
      {"RunningHubWorkflowConfigField", run<RunningHubWorkflowConfigField>(), "{}", kRhField, {}},
      {"RunningHubWorkflowConfig", run<RunningHubWorkflowConfig>(), R"({"fields":[{}]})",
       nullptr, {}},  // expected built below: the item holds the field defaults
      {"JimengHelpRequest", run<JimengHelpRequest>(), "{}", R"({"command":""})", {}},
      {"JimengQueryMediaRequest", run<JimengQueryMediaRequest>(), "{}",
       R"({"submit_id":"","kind":"image"})", {}},
      {"ApiProviderPayload", run<ApiProviderPayload>(), "{}",
       R"({"id":"","name":"","base_url":"","protocol":"openai","image_request_mode":"openai",)"
       R"("image_generation_endpoint":"","image_edit_endpoint":"","enabled":true,)"
       R"("primary":false,"image_models":[],"chat_models":[],"video_models":[],)"
       R"("model_protocols":{},"ms_loras":[],"ms_defaults_version":0,"rh_apps":[],)"
       R"("rh_workflows":[],"volcengine_project_name":"default",)"
       R"("volcengine_region":"cn-beijing","vertex_project_id":"",)"
       R"("vertex_location":"us-central1","vertex_publisher":"google",)"
       R"("volcengine_access_key_id":null,"volcengine_secret_access_key":null,"api_key":null,)"
       R"("wallet_api_key":null,"clear_key":false,"clear_wallet_key":false,)"
       R"("clear_volcengine_access_key_id":false,"clear_volcengine_secret_access_key":false})",
       {}},
      {"TestConnectionPayload", run<TestConnectionPayload>(), "{}",
       R"({"base_url":"","api_key":"","provider_id":"","protocol":"openai",)"
       R"("image_request_mode":"openai","vertex_project_id":"","vertex_location":"us-central1",)"
       R"("vertex_publisher":"google"})",
       {}},
      {"UpdateRequest", run<UpdateRequest>(), "{}",
       R"({"auto_restart":false,"restart_delay":3,"source":"github","fallback":true,)"
       R"("allow_downgrade":false})", {}},
      {"RollbackRequest", run<RollbackRequest>(), "{}",
       R"({"name":"","auto_restart":false,"restart_delay":3})", {}},
      {"ThreeDModelingRequest", run<ThreeDModelingRequest>(), "{}",
       R"({"task_type":"THREE_D_MODELING","prompt":"","reference_image":"",)"
       R"("reference_images":[],"product_category":"","known_dimensions":{},)"
       R"("quality":"standard","outputs":["glb"],"execution_backend":"blender"})",
       {}},
      {"ChatRequest", run<ChatRequest>(), R"({"message":""})",
       R"({"conversation_id":"","message":"","model":"","image_model":"","image_provider":"",)"
       R"("mode":"chat","size":"1024x1024","aspect_ratio":"","quality":"auto",)"
       R"("reference_images":[],"provider":"comfly","ms_model":"","prompt_mode":"",)"
       R"("expert_mode":false,"workflow_params":{},"upscale_denoise":null})",
       {"message"}},
      {"CanvasLLMRequest", run<CanvasLLMRequest>(), R"({"message":"m"})",
       R"({"message":"m","system_prompt":"","model":"","messages":[],"provider":"comfly",)"
       R"("ms_model":"","images":[],"videos":[]})",
       {"message"}},
      {"ConversationCreateRequest", run<ConversationCreateRequest>(), "{}",
       R"({"title":"新对话"})", {}},
      {"CanvasCreateRequest", run<CanvasCreateRequest>(), "{}",
       R"({"title":"未命名画布","icon":"🧩","kind":"classic"})", {}},
      {"CanvasMetaUpdate", run<CanvasMetaUpdate>(), "{}",
       R"({"title":null,"icon":null,"owner":null,"color":null,"pinned":null})", {}},
      {"CanvasSaveRequest", run<CanvasSaveRequest>(), "{}",
       R"({"title":"未命名画布","icon":"🧩","nodes":[],"connections":[],"viewport":{},"logs":[],)"
       R"("settings":{},"client_id":"","base_updated_at":0})",
       {}},
      {"CanvasAssetCheckRequest", run<CanvasAssetCheckRequest>(), "{}", R"({"urls":[]})", {}},
      {"CanvasAssetDownloadRequest", run<CanvasAssetDownloadRequest>(), "{}",
       R"({"urls":[],"items":[],"filename":"canvas-output-images.zip"})", {}},
      {"CanvasWorkflowExportRequest", run<CanvasWorkflowExportRequest>(), "{}",
       R"({"nodes":[],"connections":[],"filename":"canvas-workflow.zip",)"
       R"("include_resources":true,"library_id":"","category_id":"","name":""})",
       {}},
      {"SmartCanvasGroupExportItem", run<SmartCanvasGroupExportItem>(), "{}",
       R"({"kind":"","url":"","text":"","name":""})", {}},
      {"SmartCanvasGroupExportRequest", run<SmartCanvasGroupExportRequest>(), "{}",
       R"({"folder":"","group_name":"group","items":[]})", {}},
      {"LocalImageImportRequest", run<LocalImageImportRequest>(), "{}",
       R"({"path":"","paths":[]})", {}},
      {"Base64UploadRequest", run<Base64UploadRequest>(), "{}",
       R"({"data":"","name":"","content_type":""})", {}},
      {"Img2ImgAssetItem", run<Img2ImgAssetItem>(), "{}",
       R"({"url":"","name":"","source":"","kind":"image","fingerprint":""})", {}},
      {"LocalAssetUrlImportItem", run<LocalAssetUrlImportItem>(), "{}",
       R"({"url":"","name":"","data":"","content_type":""})", {}},
      {"LocalAssetUrlImportRequest", run<LocalAssetUrlImportRequest>(), "{}",
       R"({"items":[],"folder":"","classify":false,"provider":"comfly","model":"",)"
       R"("ms_model":"","prompt":""})",
       {}},
      {"LocalAssetFolderRequest", run<LocalAssetFolderRequest>(), "{}",
       R"({"parent":"","path":"","name":""})", {}},
      {"LocalAssetRenameRequest", run<LocalAssetRenameRequest>(), "{}",
       R"({"path":"","name":""})", {}},
      {"LocalAssetCaptionRequest", run<LocalAssetCaptionRequest>(), "{}",
       R"({"names":[],"provider":"comfly","model":"","ms_model":"","prompt":"描述图片"})", {}},
      {"LocalAssetCaptionSaveRequest", run<LocalAssetCaptionSaveRequest>(), "{}",
       R"({"name":"","caption":""})", {}},
      {"LocalAssetClassifyRequest", run<LocalAssetClassifyRequest>(), "{}",
       R"({"names":[],"provider":"comfly","model":"","ms_model":"","prompt":""})", {}},
      {"AssetLibraryRequest", run<AssetLibraryRequest>(), "{}", R"({"name":"资产库"})", {}},
      {"AssetLibraryCategoryRequest", run<AssetLibraryCategoryRequest>(), "{}",
       R"({"name":"新文件夹","type":"image","library_id":""})", {}},
      {"AssetLibraryAddRequest", run<AssetLibraryAddRequest>(), "{}",
       R"({"category_id":"","url":"","name":"","library_id":""})", {}},
      {"AssetLibraryBatchAddRequest", run<AssetLibraryBatchAddRequest>(), R"({"items":[{}]})",
       R"({"category_id":"","library_id":"","items":[{"category_id":"","url":"","name":"",)"
       R"("library_id":""}]})",
       {}},
      {"AssetLibraryRenameRequest", run<AssetLibraryRenameRequest>(), "{}",
       R"({"name":"","library_id":""})", {}},
      {"AssetLibraryBatchDeleteRequest", run<AssetLibraryBatchDeleteRequest>(), "{}",
       R"({"ids":[],"library_id":""})", {}},
      {"AssetLibraryBatchMoveRequest", run<AssetLibraryBatchMoveRequest>(), "{}",
       R"({"ids":[],"library_id":"","target_library_id":"","target_category_id":""})", {}},
      {"AssetLibraryBatchCropRequest", run<AssetLibraryBatchCropRequest>(), "{}",
       R"({"ids":[],"library_id":"","target_library_id":"","target_category_id":"",)"
       R"("mode":"square"})",
       {}},
      {"AssetAvatarRegisterRequest", run<AssetAvatarRegisterRequest>(), "{}",
       R"({"library_id":"","provider_id":"","project_name":"default","group_name":""})", {}},
      {"AssetLibraryClassifyRequest", run<AssetLibraryClassifyRequest>(), "{}",
       R"({"library_id":"","ids":[],"provider":"comfly","model":"","ms_model":"","prompt":""})",
       {}},
      {"SharedFolderRegister", run<SharedFolderRegister>(), "{}", R"({"path":"","name":""})", {}},
      {"SharedFolderImport", run<SharedFolderImport>(), "{}",
       R"({"library_id":"","category_id":"","folder_id":"","paths":[]})", {}},
      {"PromptLibraryRequest", run<PromptLibraryRequest>(), "{}", R"({"name":"提示词库"})", {}},
      {"PromptLibraryItemRequest", run<PromptLibraryItemRequest>(), "{}",
       R"({"library_id":"","item_id":"","name":"提示词","category":"custom","positive":"",)"
       R"("negative":"","scene":""})",
       {}},
      {"PromptLibraryBatchDeleteRequest", run<PromptLibraryBatchDeleteRequest>(), "{}",
       R"({"ids":[]})", {}},
      {"PromptLibraryCategoryRequest", run<PromptLibraryCategoryRequest>(), "{}",
       R"({"name":"新分组","library_id":""})", {}},
  };
}

// Gives the text a row's output must equal. The literal is parsed and dumped again so that both
// sides come from the same writer: spacing or escapes in the table cannot cause a difference,
// while key order and the split between integers and floats survive.
std::string expected_of(const Golden& g) {
  // A null expected leads to the one text that has to be put together. The branch doesn't look at
  // the record name, so a second row with nullptr would be compared with the defaults of
  // RunningHubWorkflowConfig.
  if (g.expected) return json::dump_compact(json::parse(g.expected));
  // RunningHubWorkflowConfig: one field item of all defaults.
  return json::dump_compact(json::parse(
      std::string(R"({"workflowId":"","title":"","description":"","fields":[)") + kRhField +
      R"(],"workflowJson":{},"optionalImageMode":"prune-workflow","raw":{}})"));
}

// Compares the whole output of a row as one text, which catches a changed default, an added or
// dropped field and a moved one alike. For CloudPollRequest, {"task_id":"t"} has to come back as
// task_id, then api_key as empty text, then client_id as null.
TEST(RecordDefaults, EveryRecordFillsItsDeclaredDefaultsInOrder) {
  const auto table = goldens();
  // Pins the number of rows, so that a row lost from the table fails here instead of silently
  // leaving its record untested. Adding a row means raising this number.
  EXPECT_EQ(table.size(), 67u);
  for (const auto& g : table) {
    SCOPED_TRACE(g.record);
    // A fresh array for each row, since validate reports into the caller's array and the message
    // below should show the failures of this row alone.
    Json errors = Json::array();
    auto out = g.run(json::parse(g.input), errors);
    // ASSERT and not EXPECT, because the comparison below dereferences out. It ends the test at
    // the first refused row, so later rows stay unchecked until that one passes.
    ASSERT_TRUE(out.has_value()) << errors.dump();
    // Compared as text, so key order and 5 against 5.0 count.
    EXPECT_EQ(json::dump_compact(*out), expected_of(g));
  }
}

// The counterpart of the defaults test: {} is sent even where a row's input holds more. A record
// with required keys must be refused with one failure for each of them and nothing else; one
// without must be accepted with errors left empty. AssetLibraryBatchAddRequest is of the second
// kind, as the items in its input serve only to show the nested defaults.
TEST(RecordDefaults, AnEmptyObjectLacksExactlyTheRequiredKeys) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.record);
    Json errors = Json::array();
    auto out = g.run(Json::object(), errors);
    // States both directions at once: accepting {} although keys are required fails here, and so
    // does refusing it when none are. The check of the failures below doesn't touch out, so it can
    // run in either case.
    EXPECT_EQ(out.has_value(), g.required.empty());
    // Starts as an empty array and not as null, so that a row with nothing required compares equal
    // to the untouched errors.
    Json expected = Json::array();
    for (const auto& key : g.required) {
      // The form a missing key takes: loc is the path from "body" to the key, and input is null
      // because nothing was sent. For CloudPollRequest the single entry has the loc
      // ["body","task_id"].
      expected.push_back({{"type", "missing"},
                          {"loc", {"body", key}},
                          {"msg", "Field required"},
                          {"input", nullptr}});
    }
    // Compares the lists as a whole, so one failure too many, one too few or a different order
    // fails the row.
    EXPECT_EQ(errors, expected);
  }
}

// Follows one record through two passes: stored JSON to record to JSON, then that JSON along the
// same path again. The first pass may drop keys and fill in defaults; the second has to change
// nothing.
TEST(RecordDefaults, StoredRecordsRoundTripAndDropUndeclaredKeys) {
  // A saved RunningHub workflow sent back carries updatedAt, which the record does not declare.
  Json stored = json::parse(R"({"workflowId":"wf","title":"T","updatedAt":123,
      "fields":[{"nodeId":"3","fieldName":"seed","min":0,"max":"9","step":null,"extra":1}],
      "workflowJson":{"3":{"class_type":"KSampler"}}})");
  // Shared by both passes, which works because a successful validate leaves it empty.
  Json errors = Json::array();
  auto config = validate<RunningHubWorkflowConfig>(stored, errors, Limits{});
  // The checks below read through config, so a refused body has to end the test here.
  ASSERT_TRUE(config) << errors.dump();
  Json out = to_json(*config);
  EXPECT_FALSE(out.contains("updatedAt"));
  // Undeclared keys are dropped at both levels: updatedAt from the config itself, extra from an
  // item of its fields list.
  EXPECT_FALSE(out["fields"][0].contains("extra"));
  // min and max hold the JSON value as sent: the number 0 stays a number and the text "9" stays
  // text. Neither is turned into the other, though both default to empty text.
  EXPECT_EQ(out["fields"][0]["min"], 0);
  EXPECT_EQ(out["fields"][0]["max"], "9");
  // A null that was sent is kept and not replaced by the default, which for step is empty text.
  EXPECT_TRUE(out["fields"][0]["step"].is_null());
  // What to_json writes validates back to the same record.
  auto again = validate<RunningHubWorkflowConfig>(out, errors, Limits{});
  ASSERT_TRUE(again);
  // out has no undeclared keys left and its absent fields are filled in, so a second pass has
  // nothing to drop or add. Comparing with stored instead would fail, as that still holds
  // updatedAt and extra.
  EXPECT_EQ(to_json(*again), out);
}

}  // namespace
}  // namespace morvat::models
