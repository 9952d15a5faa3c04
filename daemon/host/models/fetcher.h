// Fetches one model's files into a staging folder, large ones in parallel parts, going on from whatever an earlier
// attempt left there. Owned by one download.
#pragma once

#include <atomic>

#include "base/clock.h"
#include "base/files.h"
#include "host/models/catalogue.h"
#include "http/client.h"

namespace orvane::host {

inline constexpr Sentinel ErrChecksum{"checksum mismatch"};

// Models are no secret, and another program loads them.
inline constexpr mode_t kModelDirMode = 0755, kModelFileMode = 0644;

struct FetchOptions {
  std::string base_url = "https://huggingface.co";
  int64_t large_file_bytes = 64 * MiB;
  Duration retry_step = 1s;  // the wait after the n-th failure in a row is n of these, at most ten
};

class ModelFetcher {
 public:
  ModelFetcher(const Model& model, Path staging, const FetchOptions& options);

  // Of all its files, with what was there before. From any thread.
  int64_t bytes_done() const { return bytes_done_; }

  // Passing failures are retried until `ctx` ends.
  void Fetch(const Context& ctx);

  // Throws ErrChecksum for the first bad file, which it removes.
  void Verify(const Context& ctx) const;

 private:
  struct Part {
    Path path;
    int64_t first, size;
  };

  std::vector<Part> split(const ModelFile& file) const;
  bool fetched(const ModelFile& file) const;
  void fetchFile(const Context& ctx, const ModelFile& file);
  void fetchPart(const Context& ctx, const std::string& url, const Part& part);
  void request(const Context& ctx, const std::string& url, File& out, int64_t from, int64_t to);
  void assemble(const Context& ctx, const ModelFile& file) const;

  const Model& model_;
  const Path staging_;
  const FetchOptions& options_;
  const http::Client http_{{.max_redirects = 10}};
  std::atomic<int64_t> bytes_done_ = 0;
};

}  // namespace orvane::host
