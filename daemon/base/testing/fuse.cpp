/*
 * Mounts a file system over /dev/fuse and answers the kernel from one thread. The constructor
 * opens the device, mounts, then starts the loop, which runs the tick, polls, reads one request
 * and passes it to the handler. The handler answers through Reply, which writes to the same
 * descriptor.
 */
#include "base/testing/fuse.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/error.h"

namespace orvane {

std::string FuseUnavailable() {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  return "";
}

FuseServer::FuseServer(const Path& mount_point, Handler handle, std::function<void(FuseServer&)> tick)
    : mount_point_(mount_point),
      handle_(std::move(handle)),
      tick_(std::move(tick)),
      fuse_(::open("/dev/fuse", O_RDWR | O_CLOEXEC)) {
  if (!fuse_) ThrowErrno("open /dev/fuse");
  const std::string options = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fuse_.get());
  if (::mount("orvane-test", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) < 0) {
    ThrowErrno("mount a FUSE file system");
  }
  // Started last: a throw from the constructor with a joinable thread in place would terminate the
  // program.
  server_ = std::thread([this] { serve(); });
}

FuseServer::~FuseServer() {
  ::umount2(mount_point_.c_str(), MNT_DETACH);
  // An idle loop sees this within one poll timeout, 50 ms.
  stop_ = true;
  server_.join();
}

void FuseServer::serve() {
  std::vector<char> buffer(1 << 20);
  while (!stop_) {
    if (tick_) tick_(*this);
    pollfd ready{.fd = fuse_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 50) <= 0 || !(ready.revents & POLLIN)) continue;
    const ssize_t got = ::read(fuse_.get(), buffer.data(), buffer.size());
    if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;  // an interrupted request, or the end
    const auto& in = *reinterpret_cast<const fuse_in_header*>(buffer.data());
    const char* body = buffer.data() + sizeof(in);
    if (in.opcode == FUSE_INIT) {
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = reinterpret_cast<const fuse_init_in*>(body)->max_readahead;
      // Keeps each write request to 4096 bytes of data, far below the buffer's 1 MiB.
      out.max_write = 4096;
      Reply(in.unique, out);
      continue;
    }
    // The request points into `buffer`, which the next read overwrites, so a handler that answers
    // later must copy what it needs.
    handle_(*this, {in, body});
  }
}

void FuseServer::Reply(uint64_t unique, int error, const void* body, size_t size) {
  // The kernel expects `error` to be zero or a negated errno, such as -ENOENT.
  fuse_out_header header{
      .len = static_cast<uint32_t>(sizeof(fuse_out_header) + size), .error = error, .unique = unique};
  // Header and body go out in one write, since the kernel takes each write as a whole reply.
  std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
  if (size > 0) out.append(static_cast<const char*>(body), size);
  (void)!::write(fuse_.get(), out.data(), out.size());
}

fuse_attr FuseAttributes(uint64_t node, uint64_t size, uint32_t mode) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0700 : S_IFREG | mode;
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.size = size;
  attr.blksize = 4096;
  return attr;
}

}  // namespace orvane
