// A FUSE file system served by a thread of the test itself, for a file system that behaves as none on this machine
// does: one that holds syncs, one without hard links. Mounting needs root; tests skip without it and say so (CI runs as
// root). Owned by the test; the handler runs on the serving thread only.
#pragma once

#include <linux/fuse.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/path.h"

namespace orvane {

// Why a FUSE file system cannot be mounted here; empty when it can.
std::string FuseUnavailable();

class FuseServer {
 public:
  struct Request {
    const fuse_in_header& in;
    const char* body;  // what follows the header
  };
  // Answers every request but FUSE_INIT, which the server answers itself: with a Reply, or with no reply for those
  // that take none (FORGET, BATCH_FORGET, INTERRUPT). `tick`, when given, runs at least every 50 ms between requests.
  using Handler = std::function<void(FuseServer& server, const Request& request)>;

  // Mounts at `mount_point` and serves until destroyed. Throws when it cannot mount.
  FuseServer(const Path& mount_point, Handler handle, std::function<void(FuseServer& server)> tick = {});
  FuseServer(const FuseServer&) = delete;
  ~FuseServer();

  void Reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0);
  template <class Out>
  void Reply(uint64_t unique, const Out& out) {
    Reply(unique, 0, &out, sizeof out);
  }

 private:
  void serve();

  const Path mount_point_;
  const Handler handle_;
  const std::function<void(FuseServer&)> tick_;
  const Fd fuse_;
  std::atomic<bool> stop_ = false;
  std::thread server_;
};

// The attributes of a node of a test's file system: a folder for FUSE_ROOT_ID, else a regular file.
fuse_attr FuseAttributes(uint64_t node, uint64_t size = 0, uint32_t mode = 0600);

}  // namespace orvane
