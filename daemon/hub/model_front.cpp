/*
 * Puts the model store behind the RPC service: requests go straight to the store, and its models,
 * progress and errors are turned into API messages and codes.
 */
#include "hub/model_front.h"

namespace orvane::hub {
namespace {

// An unknown id becomes NotFound and a cancelled call Canceled. Everything else, such as an HTTP
// 404 or a checksum mismatch, becomes Unavailable whatever code it came with.
Error modelErr(const Error& error) {
  if (error.Is(host::ErrUnknownModel)) return error.WithCode(Code::kNotFound);
  return error.WithCode(error.Is(ErrCanceled) ? Code::kCanceled : Code::kUnavailable);
}

}  // namespace

api::ListModelsResponse ModelFront::ListModels(const Context&, const api::ListModelsRequest&) {
  api::ListModelsResponse response;
  for (const host::Model& model : store_.catalogue()) {
    const auto path = store_.Installed(model);
    api::Model& listed = *response.add_models();
    listed.set_id(model.id);
    listed.set_title(model.title);
    listed.set_size_bytes(model.Size());
    listed.set_installed(path.has_value());
    listed.set_is_default(model.is_default);
    // Empty for a model that is not installed, in step with the installed flag above.
    listed.set_local_path(path.value_or(""));
    listed.mutable_languages()->Add(model.languages.begin(), model.languages.end());
    listed.set_engine_model_id(model.repo);
  }
  return response;
}

void ModelFront::DownloadModel(const Context& ctx, const api::DownloadModelRequest& request,
                               rpc::Stream<api::DownloadModelProgress>& out) try {
  store_.Download(ctx, request.id(), [&](const host::ModelProgress& progress) {
    api::DownloadModelProgress report;
    report.set_bytes_done(progress.done);
    report.set_bytes_total(progress.total);
    // The cast relies on both enums using the same numbers: a phase added or moved in one must be
    // matched in the other, or clients see the wrong phase.
    report.set_phase(static_cast<api::DownloadPhase>(progress.phase));
    report.set_local_path(progress.path);
    Try([&] { out.Send(report); });  // the download goes on for as long as the caller's context lasts
  });
} catch (const Error& error) {
  throw modelErr(error);
}

api::DeleteModelResponse ModelFront::DeleteModel(const Context&, const api::DeleteModelRequest& request) try {
  store_.Delete(request.id());
  return {};
} catch (const Error& error) {
  throw modelErr(error);
}

}  // namespace orvane::hub
