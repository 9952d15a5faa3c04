/*
 * Tests line reading, polling, file reads and atomic writes, and sockets against real pipes,
 * temporary folders and local connections. The checks on replacing a file sit in one function that
 * runs twice: on an ordinary temporary folder, and on WithoutLinks, a FUSE file system that this
 * process serves itself. In the second run the test's own file calls go through the kernel and
 * come back to handle, which answers them from maps of names and nodes. What handle noted on the
 * way, the refused links and the created names, is checked once the writes are done.
 */
#include "base/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include <thread>

#include "base/net.h"
#include "base/testing/fuse.h"
#include "base/testing/testing.h"

namespace orvane {
namespace {

TEST(BufferedReader, PassesOverLongLinesAndMarksATornOne) {
  StringReader source("12345\n" + std::string(MiB, 'x') + "\n\ntorn");
  BufferedReader reader(source);
  Strings seen;
  while (const auto line = reader.ReadLine({}, 5)) {
    // Size counts the whole line with its line feed, however little text was kept: the long line
    // keeps 5 bytes but counts 1048576 + 1. "12345" just fills the cap, so it is not too long, and
    // "torn" has no line feed to count.
    seen.push_back(fmt::format("{} {} {:d}{:d}", line->text, line->size, line->terminated, line->too_long));
  }
  EXPECT_THAT(seen, ElementsAre("12345 6 10", "xxxxx 1048577 11", " 1 10", "torn 4 00"));
}

// However many descriptors a poll watches, beside the thread's bell, it reports the one that is ready, and a cancel
// from another thread ends it.
TEST(Poll, WatchesAnyNumberOfDescriptors) {
  for (const size_t count : {1, 3, 4, 9}) {
    SCOPED_TRACE(count);
    std::vector<Pipe> pipes;
    std::vector<pollfd> fds;
    for (size_t i = 0; i < count; ++i) {
      // The list holds bare descriptor numbers, so pipes must outlive every poll of fds.
      fds.push_back({pipes.emplace_back(Pipe::Open()).read.get(), POLLIN, 0});
    }
    // Only the last pipe gets a byte, so the poll has to look at the whole list to find it.
    ASSERT_EQ(::write(pipes.back().write.get(), "x", 1), 1);
    ASSERT_TRUE(Poll(Patiently(), fds));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(fds[i].revents, i + 1 == count ? POLLIN : 0) << i;

    char byte;
    // With the byte drained nothing is ready, and only the cancel can end the next poll.
    ASSERT_EQ(::read(pipes.back().read.get(), &byte, 1), 1);
    CancelScope scope;
    // The cancel may come before the poll starts to wait or during the wait; the result must be
    // the same.
    std::jthread canceller([&] { scope.Cancel(); });
    EXPECT_FALSE(Poll(scope, fds));
    canceller.join();
    EXPECT_FALSE(Poll(scope, fds)) << "once cancelled";
  }
}

TEST(Files, ReadsOnlyRegularFilesWithinTheCap) {
  const TempDir dir;
  WriteFileAtomic(dir / "a/file", "12345", {.make_dirs = true});
  EXPECT_EQ(Stat(dir / "a/file")->mode & 0777, 0600u);
  EXPECT_THAT(Glob(dir.path(), "*/*"), ElementsAre(dir / "a/file"));
  // The cap is inclusive: 5 bytes pass a cap of 5, and a cap of 4 throws.
  EXPECT_EQ(ReadFile(dir / "a/file", 5), "12345");
  EXPECT_THAT([&] { ReadFile(dir / "a/file", 4); }, ThrowsSentinel(ErrTooLarge));
  EXPECT_FALSE(ReadFileIfExists(dir / "missing"));

  // A plain open of a fifo for reading waits for a writer, and there is none here, so the refusal
  // has to come without that wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THAT([&] { ReadFile(dir / "fifo"); }, ThrowsText("not a regular file"));
  Symlink(dir / "a/file", dir / "link");
  // The target is a regular file within the cap, so only the link itself can be the reason for
  // refusing.
  EXPECT_FALSE(TryReadFile(dir / "link", 5, Links::kRefuse));
}

// A file system held in memory, of one folder of files, that refuses hard links as FAT does. It keeps the names that
// files were created under: a power cut may leave such a file as it was at any point of its writing.
class WithoutLinks {
 public:
  // The handler captures this, so the object must not move while the server runs.
  explicit WithoutLinks(const Path& mount_point)
      : server_(mount_point,
                [this](FuseServer& server, const FuseServer::Request& request) { handle(server, request); }) {}

  size_t links_refused() const { return links_refused_; }
  std::set<std::string> created() const { return created_.Copy(); }

 private:
  struct Node {
    std::string bytes;
    uint32_t mode = 0600;
  };

  // The root folder starts with no entry in nodes_ and gets the default attributes; a file gets
  // its own size and mode.
  fuse_attr attributes(uint64_t node) {
    const auto found = nodes_.find(node);
    return found == nodes_.end() ? FuseAttributes(node)
                                 : FuseAttributes(node, found->second.bytes.size(), found->second.mode);
  }
  fuse_entry_out entry(uint64_t node) {
    // The zeroed fields include the cache lifetimes, so the kernel asks again instead of relying
    // on an old name or size.
    fuse_entry_out out{};
    out.nodeid = node;
    out.attr = attributes(node);
    return out;
  }

  // The body is the opcode's fixed struct, if it has one, followed by any names, each ended by a
  // zero byte. The parent folder in a request is ignored, since there is only one.
  void handle(FuseServer& server, const FuseServer::Request& request) {
    const fuse_in_header& in = request.in;
    const char* body = request.body;
    switch (in.opcode) {
      case FUSE_LOOKUP: {
        const auto found = names_.find(body);
        return found == names_.end() ? server.Reply(in.unique, -ENOENT) : server.Reply(in.unique, entry(found->second));
      }
      case FUSE_GETATTR:
      case FUSE_SETATTR: {
        if (in.opcode == FUSE_SETATTR) {
          const auto& set = *reinterpret_cast<const fuse_setattr_in*>(body);
          // The valid mask tells which fields were sent. Changes other than size and mode are
          // accepted and dropped.
          if (set.valid & FATTR_SIZE) nodes_[in.nodeid].bytes.resize(set.size);
          if (set.valid & FATTR_MODE) nodes_[in.nodeid].mode = set.mode & 07777;
        }
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        return server.Reply(in.unique, out);
      }
      case FUSE_CREATE: {
        const auto& create = *reinterpret_cast<const fuse_create_in*>(body);
        // Node numbers are never reused, so a file still open under an old number cannot turn into
        // a new one.
        const uint64_t node = next_node_++;
        // Drops the file type bits and then what the umask forbids: 0666 with a umask of 022 gives
        // 0644.
        nodes_[node].mode = create.mode & 07777 & ~create.umask;
        names_[body + sizeof create] = node;
        // A later rename or unlink does not touch this set, so it keeps the name each file was
        // born with.
        created_.Lock()->insert(body + sizeof create);
        // The kernel expects both answers to a create in one reply, the entry first.
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{entry(node), {.fh = node}};
        return server.Reply(in.unique, out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR:
        return server.Reply(in.unique, fuse_open_out{.fh = in.nodeid});
      case FUSE_READ: {
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        const std::string& bytes = nodes_[in.nodeid].bytes;
        // The offset is clamped because substr throws past the end. Offset 10 in a 4-byte file
        // gives an empty part, which the reader takes as the end.
        const std::string_view part =
            std::string_view(bytes).substr(std::min<size_t>(read.offset, bytes.size()), read.size);
        return server.Reply(in.unique, 0, part.data(), part.size());
      }
      case FUSE_WRITE: {
        const auto& write = *reinterpret_cast<const fuse_write_in*>(body);
        std::string& bytes = nodes_[in.nodeid].bytes;
        // A write past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file make
        // it 7 long.
        if (bytes.size() < write.offset + write.size) bytes.resize(write.offset + write.size);
        bytes.replace(write.offset, write.size, body + sizeof write, write.size);
        return server.Reply(in.unique, fuse_write_out{.size = write.size});
      }
      case FUSE_READDIR: {
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        std::string out;
        uint64_t offset = 0;
        for (const auto& [name, node] : names_) {
          // An entry's offset is its position counted from 1, and the kernel sends back the last
          // one it took. With a read offset of 2, the listing resumes at the third name.
          if (++offset <= read.offset) continue;
          // Entries are padded to 8 bytes: the 24-byte head and a 4-byte name take 32. The name
          // has no final zero of its own, as namelen gives its length.
          std::string dirent(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size()), '\0');
          const fuse_dirent head{
              .ino = node, .off = offset, .namelen = static_cast<uint32_t>(name.size()), .type = DT_REG};
          std::memcpy(dirent.data(), &head, FUSE_NAME_OFFSET);
          std::memcpy(dirent.data() + FUSE_NAME_OFFSET, name.data(), name.size());
          // Only whole entries go out; the rest wait for the next request, and an empty reply ends
          // the listing.
          if (out.size() + dirent.size() > read.size) break;
          out += dirent;
        }
        return server.Reply(in.unique, 0, out.data(), out.size());
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        // The two requests differ in the size of their struct, and the old name starts right after
        // it.
        const char* from = body + (in.opcode == FUSE_RENAME ? sizeof(fuse_rename_in) : sizeof(fuse_rename2_in));
        const char* to = from + std::strlen(from) + 1;
        const auto found = names_.find(from);
        if (found == names_.end()) return server.Reply(in.unique, -ENOENT);
        if (in.opcode == FUSE_RENAME2 && (reinterpret_cast<const fuse_rename2_in*>(body)->flags & RENAME_NOREPLACE) &&
            names_.contains(to)) {
          return server.Reply(in.unique, -EEXIST);
        }
        // Copied before the erase, which invalidates found.
        const uint64_t node = found->second;
        names_.erase(found);
        names_[to] = node;
        return server.Reply(in.unique, 0);
      }
      case FUSE_UNLINK:
        // Only the name goes. The bytes stay in nodes_, so a descriptor still open on the file
        // keeps working.
        return server.Reply(in.unique, names_.erase(body) ? 0 : -ENOENT);
      case FUSE_LINK:
        ++links_refused_;
        return server.Reply(in.unique, -EPERM);
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
        return server.Reply(in.unique, 0);
      // The kernel waits for no reply to these.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;
      default:
        return server.Reply(in.unique, -ENOSYS);
    }
  }

  std::map<std::string, uint64_t> names_;
  std::map<uint64_t, Node> nodes_;
  uint64_t next_node_ = FUSE_ROOT_ID + 1;
  // Atomic, like the lock on created_, so that the test can read it while the server still runs.
  std::atomic<size_t> links_refused_ = 0;
  Guarded<std::set<std::string>> created_;
  FuseServer server_;  // last: it serves until it goes
};

// The version before the last replace stays beside the file; an empty one, which can only be damage, never takes the
// place of a good one.
void keepsTheVersionItReplaces(const Path& dir) {
  const Path file = dir / "registry.json";
  WriteFileAtomic(file, "one", {.keep_previous = true});
  EXPECT_FALSE(Exists(PreviousPath(file)));
  WriteFileAtomic(file, "two", {.keep_previous = true});
  EXPECT_EQ(ReadFile(PreviousPath(file)), "one");
  // Stands for a damaged file: the next write must drop this empty version and leave "one" as the
  // previous.
  WriteFile(file, "");
  WriteFileAtomic(file, "three", {.keep_previous = true});
  EXPECT_EQ(ReadFile(PreviousPath(file)), "one");
  // Without keep_previous the earlier copy is left alone, so "three" is never kept and the next
  // previous version is "four".
  WriteFileAtomic(file, "four");
  EXPECT_EQ(ReadFile(file), "four");
  EXPECT_EQ(ReadFile(PreviousPath(file)), "one");
  WriteFileAtomic(file, "five", {.keep_previous = true});
  EXPECT_EQ(ReadFile(file), "five");
  EXPECT_EQ(ReadFile(PreviousPath(file)), "four");
  EXPECT_EQ(Stat(PreviousPath(file))->mode & 07777, 0600u);
  WriteFileIfAbsent(dir / "install_id", "first");
  WriteFileIfAbsent(dir / "install_id", "second");
  EXPECT_EQ(ReadFile(dir / "install_id"), "first");
  EXPECT_THAT(Glob(dir, ".tmp-*"), IsEmpty());
}

TEST(Files, KeepTheVersionTheyReplace) { keepsTheVersionItReplaces(TempDir().path()); }

// Where hard links fail, the previous version is a copy, flushed before the new version takes the name.
TEST(Files, KeepTheVersionTheyReplaceWithoutHardLinks) {
  if (const std::string why = FuseUnavailable(); !why.empty()) FAIL() << why;
  const TempDir dir;
  const Path mount_point = dir / "mnt";
  MakeDirs(mount_point);
  // Declared after dir, so it is destroyed first and stops serving before the temporary folder is
  // removed.
  const WithoutLinks disk(mount_point);
  keepsTheVersionItReplaces(mount_point);
  // Shows that a hard link was tried and refused, so the checks above did exercise the copy.
  EXPECT_GT(disk.links_refused(), 0u);
  for (const std::string& name : disk.created()) EXPECT_THAT(name, StartsWith(".tmp-")) << "written under its own name";
}

TEST(Files, RemoveAllFollowsNoLink) {
  const TempDir dir, other;
  other.Write("precious", "");
  Symlink(other.path(), dir / "link");
  // The link itself must be removed; going through it would delete the other folder's file.
  RemoveAll(dir.path());
  EXPECT_FALSE(Exists(dir.path()));
  EXPECT_TRUE(Exists(other / "precious"));
}

// A read that asks for the arrival's stamp takes no descriptor that a local peer passes along with its bytes, which
// would otherwise stay open in this process.
TEST(Net, AReceiveKeepsNoDescriptorThatAPeerSends) {
  auto [ours, theirs] = Socket::Pair();
  const auto open_descriptors = [] { return ListDir("/proc/self/fd").size(); };
  // Listing the folder opens a descriptor too, but it does so in both counts and cancels out.
  const size_t before = open_descriptors();
  const Fd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  char byte = 'x';
  iovec vector{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{.msg_iov = &vector, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  cmsghdr* field = CMSG_FIRSTHDR(&message);
  *field = {.cmsg_len = CMSG_LEN(sizeof(int)), .cmsg_level = SOL_SOCKET, .cmsg_type = SCM_RIGHTS};
  const int sent = passed.get();
  std::memcpy(CMSG_DATA(field), &sent, sizeof sent);
  // The descriptor travels with a byte of ordinary data, which a stream socket needs to carry it.
  ASSERT_EQ(::sendmsg(theirs.fd(), &message, 0), 1);
  char got[4];
  ASSERT_TRUE(Poll(Patiently(), ours.fd(), POLLIN));
  const auto received = ours.TryReceive(got);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->count, 1u);
  EXPECT_EQ(open_descriptors(), before + 1) << "the one sent, and not its copy";
}

TEST(Net, UnixSocketsWorkUnderAnyFolder) {
  const TempDir dir;
  // The folder name alone is longer than the 108 bytes that a Unix socket address holds on Linux.
  const Path path = dir / std::string(200, 'd') / "ctl.sock";
  MakeDirs(DirName(path));
  Listener listener = Listener::Unix(path);
  EXPECT_EQ(Stat(path)->mode & 0777, 0600u);
  // The dialled socket is a temporary that closes at the end of this statement. Its bytes wait for
  // the accept, and the close gives ReadAll its end.
  DialUnix(Patiently(), path).Write({}, "hello");
  Socket peer = listener.Accept(Patiently()).value();
  EXPECT_EQ(ReadAll(Patiently(), peer), "hello");
}

TEST(Net, TcpConnectsOrSaysWhyNot) {
  // Port 0 lets the kernel pick a free port, so the address has to be asked for afterwards.
  Listener listener = Listener::Tcp("127.0.0.1:0");
  const std::string address = listener.Address();
  EXPECT_EQ(DialTcp(Patiently(), fmt::format("localhost:{}", listener.Port())).PeerAddress(), address);
  EXPECT_THAT([&] { Listener::Tcp(address); }, ThrowsText("address already in use"));
  EXPECT_THAT([] { DialTcp(Patiently(), "127.0.0.1:1"); }, ThrowsSentinel(ErrDial));
}

}  // namespace
}  // namespace orvane
