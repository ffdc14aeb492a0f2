/*
 * Connects the front-end's similarity calls to the grouping, saved-group and model code. Each
 * handler reads its arguments from the context, returns the first error it meets and otherwise
 * answers with JSON. Grouping is a two-step exchange: one call hands out a job id for the window,
 * and a later call claims that id and runs the work, while a cancel call can name it in between.
 * Grouping, saving groups and downloading a model also hold a file operation while they work, and
 * the jobs and the download slot live in state shared between calls.
 */
#include "similarity/commands.h"

#include "commands/update_guard.h"
#include "core/paths.h"
#include "similarity/grouping.h"
#include "similarity/jobs.h"
#include "similarity/model_store.h"

namespace tarvilo::similarity {

namespace {

// Arguments are all read before the file operation starts, so a malformed call neither claims the
// job nor occupies the operation.
Result<Json> group_similar_images(CommandContext& ctx) {
  auto paths = ctx.args.paths("paths");
  if (!paths) return fail(std::move(paths).error());
  auto options = read_group_options(ctx.args);
  if (!options) return fail(std::move(options).error());
  auto on_progress = ctx.args.channel("onProgress");
  if (!on_progress) return fail(std::move(on_progress).error());
  auto job_id = ctx.args.u64("jobId");
  if (!job_id) return fail(std::move(job_id).error());
  SimilarityJobs& jobs = ctx.state<SimilarityJobs>();

  auto operation = begin_file_operation(false);
  if (!operation) {
    // The id was handed out by an earlier call, and this refused call will not claim it, so the
    // job is dropped here.
    drop_unstarted_job(jobs, ctx.window, *job_id);
    return fail(std::move(operation).error());
  }
  // A refused claim names no job of this window that could be dropped: the
  // window's own job, started or not, belongs to another call.
  auto claimed = claim_similar_job(jobs, ctx.window, *job_id);
  if (!claimed) {
    operation->release();
    return fail(std::move(claimed).error());
  }
  // The lambda keeps its own copy of the channel, so sending progress does not depend on the
  // parsed argument.
  const Channel channel = *on_progress;
  auto send = [channel](uint8_t percent) { channel.send(Json(percent)); };
  // The job guard goes with the run in every case, a throw included.
  auto result = group_similar_images_task(*paths, *options, send, claimed->cancel);
  // Job and operation are both given up before the result is looked at, so the error, null and
  // success answers below all leave them released.
  claimed->guard.release();
  operation->release();
  if (!result) return fail(std::move(result).error());
  // A successful run may still carry no groups value; that becomes JSON null, which the caller can
  // tell apart from an empty list of groups.
  if (!*result) return Json(nullptr);
  return groups_to_json(**result);
}

Result<Json> begin_similar_grouping_command(CommandContext& ctx) {
  auto id = begin_similar_grouping(ctx.state<SimilarityJobs>(), ctx.window);
  if (!id) return fail(std::move(id).error());
  return Json(*id);
}

Result<Json> cancel_similar_grouping_command(CommandContext& ctx) {
  auto id = ctx.args.u64("jobId");
  if (!id) return fail(std::move(id).error());
  TRY_STATUS(cancel_similar_grouping(ctx.state<SimilarityJobs>(), ctx.window, *id));
  return Json(nullptr);
}

// The three values that identify one saved grouping; loading and saving read them through the same
// function, so both address it alike.
struct SavedGroupsArgs {
  std::filesystem::path folder;
  bool include_subfolders = false;
  std::string fingerprint;
};

Result<SavedGroupsArgs> read_saved_groups_args(const Args& args) {
  SavedGroupsArgs a;
  auto folder = args.path("folder");
  if (!folder) return fail(std::move(folder).error());
  a.folder = std::move(*folder);
  auto include = args.boolean("includeSubfolders");
  if (!include) return fail(std::move(include).error());
  a.include_subfolders = *include;
  auto fingerprint = args.string("fingerprint");
  if (!fingerprint) return fail(std::move(fingerprint).error());
  a.fingerprint = std::move(*fingerprint);
  return a;
}

// Checks the shape at both levels and returns nothing partial. [["a","b"],[]] gives two groups,
// the second empty; ["a"] fails because its element is no array, and [[1]] fails because the path
// is no string.
Result<Groups> read_groups_arg(const Args& args) {
  auto value = args.value("groups");
  if (!value) return fail(std::move(value).error());
  if (!value->is_array()) return fail(args.invalid("groups", "invalid type: expected a sequence"));
  Groups groups;
  groups.reserve(value->size());
  for (const auto& g : *value) {
    if (!g.is_array()) return fail(args.invalid("groups", "invalid type: expected a sequence"));
    std::vector<std::string> group;
    for (const auto& p : g) {
      if (!p.is_string()) return fail(args.invalid("groups", "invalid type: expected a string"));
      group.push_back(p.get<std::string>());
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

Result<Json> load_similar_groups_command(CommandContext& ctx) {
  auto a = read_saved_groups_args(ctx.args);
  if (!a) return fail(std::move(a).error());
  auto groups = load_similar_groups(a->folder, a->include_subfolders, a->fingerprint);
  if (!groups) return fail(std::move(groups).error());
  return groups_to_json(*groups);
}

Result<Json> save_similar_groups_command(CommandContext& ctx) {
  auto a = read_saved_groups_args(ctx.args);
  if (!a) return fail(std::move(a).error());
  auto groups = read_groups_arg(ctx.args);
  if (!groups) return fail(std::move(groups).error());
  // Saving takes a file operation, which loading does not; it begins only after both argument
  // readers have succeeded.
  auto operation = begin_file_operation(false);
  if (!operation) return fail(std::move(operation).error());
  TRY_STATUS(save_similar_groups(a->folder, a->include_subfolders, a->fingerprint, *groups));
  return Json(nullptr);
}

constexpr std::string_view kUnknownModel = "不明なモデルです";
constexpr std::string_view kDownloadRunning = "AIモデルは既にダウンロード中です";

// Only one model is known, so every other id is refused with the same message. The caller gets a
// pointer to the specification and does not own it.
Result<const ModelSpec*> spec_of(std::string_view id) {
  const ModelSpec& spec = dinov2_small_spec();
  if (id != spec.id) return fail(std::string(kUnknownModel));
  return &spec;
}

Result<Json> get_ai_model_status(CommandContext& ctx) {
  auto id = ctx.args.string("model");
  if (!id) return fail(std::move(id).error());
  auto spec = spec_of(*id);
  if (!spec) return fail(std::move(spec).error());
  Json status = Json::object();
  // Looks for the model on every call instead of remembering an earlier answer, so the status
  // follows a download that has finished since.
  status["downloaded"] = find_downloaded_model(**spec).has_value();
  status["sizeBytes"] = (*spec)->size;
  return status;
}

Result<Json> download_ai_model(CommandContext& ctx) {
  auto id = ctx.args.string("model");
  if (!id) return fail(std::move(id).error());
  auto on_progress = ctx.args.channel("onProgress");
  if (!on_progress) return fail(std::move(on_progress).error());
  auto operation = begin_file_operation(false);
  if (!operation) return fail(std::move(operation).error());
  auto spec = spec_of(*id);
  if (!spec) return fail(std::move(spec).error());
  AiModelDownload& slot = ctx.state<AiModelDownload>();
  // The slot and this call share one flag: the copy stored below is what a cancel request can
  // reach, while the download task watches the same flag.
  CancelFlag cancel = new_cancel_flag();
  {
    // One download at a time across all windows: a second one would take
    // over the cancel slot, so the first could no longer be cancelled.
    auto guard = slot.cancel.lock();
    if (!guard) return fail(std::move(guard).error());
    // The test and the store that follows happen under one lock, so two windows cannot both find
    // the slot empty.
    if ((*guard)->has_value()) return fail(std::string(kDownloadRunning));
    **guard = cancel;
  }
  // The slot is emptied however the download ends, a throw included, so a
  // later cancel never reaches a flag nobody reads.
  struct EmptySlot {
    AiModelDownload& slot;
    bool done = false;
    // The ordinary way out, which can report a lock failure to the caller. Setting done keeps the
    // destructor from emptying the slot a second time.
    Status empty() {
      done = true;
      auto guard = slot.cancel.lock();
      if (!guard) return fail(std::move(guard).error());
      (*guard)->reset();
      return ok();
    }
    // Covers leaving by an exception. A destructor has no status to return, so it takes the lock
    // even when it is poisoned.
    ~EmptySlot() {
      if (!done) (*slot.cancel.lock_ignoring_poison()).reset();
    }
  } emptier{slot};
  const Channel channel = *on_progress;
  const DownloadPlan plan = download_plan(**spec);
  // The outcome is held back until the operation is released and the slot emptied. If emptying
  // fails, that error is returned in place of the download's own.
  Status result =
      download_ai_model_task(plan.spec, [channel](uint8_t p) { channel.send(Json(p)); }, *cancel, plan.settings);
  operation->release();
  TRY_STATUS(emptier.empty());
  if (!result) return fail(std::move(result).error());
  return Json(nullptr);
}

}  // namespace

// The table names omit the _command suffix, which only keeps some handlers apart from the
// functions of the same name that they call.
void register_similarity_commands(CommandTable& table) {
  table.set("group_similar_images", group_similar_images);
  table.set("begin_similar_grouping", begin_similar_grouping_command);
  table.set("cancel_similar_grouping", cancel_similar_grouping_command);
  table.set("load_similar_groups", load_similar_groups_command);
  table.set("save_similar_groups", save_similar_groups_command);
  table.set("get_ai_model_status", get_ai_model_status);
  table.set("download_ai_model", download_ai_model);
}

}  // namespace tarvilo::similarity
