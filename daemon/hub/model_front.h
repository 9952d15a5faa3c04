// The hub's ModelService. Start-up leaves it off, until the catalogue has been completed; to switch it on, give one to
// the hub as a feature and as Services::models.
#pragma once

#include "host/models/store.h"
#include "hub/feature.h"
#include "korvel/v0/model.rpc.h"

namespace orvane::hub {

class ModelFront : public rpc::ModelService, public Feature {
 public:
  explicit ModelFront(host::ModelStore& store) : store_(store) {}

  Strings Capabilities() override { return {"voice.models"}; }

  api::ListModelsResponse ListModels(const Context&, const api::ListModelsRequest&) override;
  void DownloadModel(const Context&, const api::DownloadModelRequest&,
                     rpc::Stream<api::DownloadModelProgress>&) override;
  api::DeleteModelResponse DeleteModel(const Context&, const api::DeleteModelRequest&) override;

 private:
  host::ModelStore& store_;
};

}  // namespace orvane::hub
