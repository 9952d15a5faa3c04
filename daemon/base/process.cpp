#include "base/process.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/lazy_sync.h"

namespace orvane {
namespace {

constexpr Duration kExitPollInterval = 20ms;  // only on kernels without process descriptors

std::optional<rlimit> original_descriptor_limit;  // set before any thread starts

// The NULL-terminated array that execve takes.
std::vector<char*> pointersTo(const Strings& texts, const Path& program) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) {
    if (text.find('\0') != text.npos) throw Error::System(EINVAL, "fork/exec " + program.native());
    pointers.push_back(const_cast<char*>(text.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Everything that the child needs, prepared beforehand: between vfork and exec it may only make system calls.
struct Launch {
  const char* program;
  const char* dir;
  char* const* argv;
  char* const* env;
  int stdio[3];  // all above 2
  Command::Group group;
  int report;    // takes a Failure
  pid_t parent;  // when the child is to die with its parent
};

struct Failure {
  int errnum;
  bool in_chdir;
};

[[noreturn]] void failLaunch(const Launch& launch, bool in_chdir = false) {
  const Failure failure{errno, in_chdir};
  [[maybe_unused]] const ssize_t written = ::write(launch.report, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void becomeChild(const Launch& launch) {
  using enum Command::Group;
  // Straight to the kernel: the C library refuses to touch the signals it reserves for itself, and a parent such as
  // make may have left those ignored.
  struct {
    __sighandler_t handler = SIG_DFL;
    unsigned long flags = 0;
    void* restorer = nullptr;
    uint64_t mask = 0;
  } default_action;
  for (int signal = 1; signal < NSIG; ++signal) {
    ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof default_action.mask);
  }

  if (launch.parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) < 0) failLaunch(launch);
    if (::getppid() != launch.parent) ::_exit(127);  // the parent died before the signal was asked for
  }
  if (launch.group == kOwnGroup && ::setpgid(0, 0) < 0) failLaunch(launch);
  if (launch.group >= kOwnSession && ::setsid() < 0) failLaunch(launch);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(launch.stdio[fd], fd) < 0) failLaunch(launch);
  }
  if (launch.group == kOwnTerminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0) failLaunch(launch);
  if (*launch.dir && ::chdir(launch.dir) < 0) failLaunch(launch, true);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // for those that a live upgrade is handing over
  if (original_descriptor_limit) ::setrlimit(RLIMIT_NOFILE, &*original_descriptor_limit);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.program, launch.argv, launch.env);
  failLaunch(launch);
}

[[gnu::noinline]] pid_t forkChild(const Launch& launch) {
  // The child shares our memory until it execs, so none of our handlers may run in it.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) becomeChild(launch);
  const int errnum = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw Error::System(errnum, fmt::format("fork/exec {}", launch.program));
  return pid;
}

// The child's end of one standard stream; ours, when it is piped, goes to `ours`.
Fd childEnd(const Stdio& stdio, bool child_reads, Stream& ours) {
  if (stdio.fd >= 0) return Fd::Duplicate(stdio.fd);
  if (!stdio.piped) return Fd::Duplicate(File::Open("/dev/null", O_RDWR).fd());
  Pipe pipe = Pipe::Open();
  if (child_reads) ::signal(SIGPIPE, SIG_IGN);
  ours = Stream(std::move(child_reads ? pipe.write : pipe.read));
  return Fd::Duplicate((child_reads ? pipe.read : pipe.write).get());
}

Path programOf(const Command& command) {
  if (command.argv.empty() || command.argv[0].empty()) throw Error("exec: no command");
  if (!command.program.empty()) return command.program;
  if (Contains(command.argv[0], "/")) return command.argv[0];
  if (auto found = LookPath(command.argv[0])) return *found;
  throw ProgramNotFound(command.argv[0]);
}

}  // namespace

std::string ExitStatus::ToString() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  const char* name = ::sigdescr_np(signal);
  return "signal: " + (name ? ToLower(name) : std::to_string(signal));
}

struct Process::Child {
  const pid_t pid;
  const bool leads_group;
  Fd exit_fd;
  Guarded<std::optional<ExitStatus>> status;
  bool detached = false;
};

Process::Process(pid_t pid, bool leads_group)
    : child_(new Child{pid, leads_group, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))}) {}

Process::Process(Process&&) noexcept = default;

Process::~Process() {
  if (!child_ || child_->detached || TryWait()) return;
  SignalGroup(SIGKILL);
  if (Signal(SIGKILL)) Wait();
}

Process Process::Start(const Command& command) {
  const Path program = programOf(command);
  Env env = command.env.value_or(CurrentEnv());
  if (!command.env && !command.dir.empty()) env.push_back("PWD=" + AbsolutePath(command.dir).native());
  env = DeduplicateEnv(env);
  const auto argv_pointers = pointersTo(command.argv, program), env_pointers = pointersTo(env, program);

  Stream in, out, err;
  const Fd child_in = childEnd(command.in, true, in), child_out = childEnd(command.out, false, out);
  const Fd child_err = childEnd(command.merge_stderr ? Stdio::To(child_out.get()) : command.err, false, err);
  Pipe report = Pipe::Open();
  const pid_t pid = forkChild({program.c_str(),
                               command.dir.c_str(),
                               argv_pointers.data(),
                               env_pointers.data(),
                               {child_in.get(), child_out.get(), child_err.get()},
                               command.group,
                               report.write.get(),
                               command.dies_with_caller ? ::getpid() : 0});
  Process process(pid, command.group != Command::Group::kInherit);

  report.write.Close();
  if (Failure failure; TEMP_FAILURE_RETRY(::read(report.read.get(), &failure, sizeof failure)) == sizeof failure) {
    throw Error::System(failure.errnum,
                        failure.in_chdir ? "chdir " + command.dir.native() : "fork/exec " + program.native());
  }
  process.in = std::move(in);
  process.out = std::move(out);
  process.err = std::move(err);
  return process;
}

Process Process::Adopt(pid_t pid) {
  if (pid <= 0) throw Error("invalid pid {}", pid);
  return Process(pid, ::getpgid(pid) == pid);
}

pid_t Process::pid() const { return child_->pid; }

int Process::exit_fd() const { return child_->exit_fd.get(); }

void Process::CloseExitFd() {
  if (TryWait()) child_->exit_fd.Close();
}

std::optional<ExitStatus> Process::TryWait() const {
  const auto status = child_->status.Lock();
  if (*status) return *status;
  int raw = 0;
  const pid_t ended = ::waitpid(pid(), &raw, WNOHANG);
  if (ended < 0) *status = ExitStatus{};  // not our child: its status cannot be known
  if (ended > 0) *status = WIFEXITED(raw) ? ExitStatus{WEXITSTATUS(raw)} : ExitStatus{.signal = WTERMSIG(raw)};
  return *status;
}

std::optional<ExitStatus> Process::Wait(const Context& ctx) const {
  while (!TryWait() && (exit_fd() >= 0 ? Poll(ctx, exit_fd(), POLLIN) : ctx.Sleep(kExitPollInterval))) {
  }
  return TryWait();
}

bool Process::Signal(int signal) const {
  const auto status = child_->status.Lock();
  return !*status && ::kill(pid(), signal) == 0;
}

void Process::SignalGroup(int signal) const {
  if (!child_->leads_group) return static_cast<void>(Signal(signal));
  // A pid is not given out again while a group bears it, so a process with it after the reaping is a stranger.
  const auto status = child_->status.Lock();
  if (!*status || ::kill(pid(), 0) < 0) ::kill(-pid(), signal);
}

ExitStatus Process::Terminate(Duration grace) const {
  SignalGroup(SIGTERM);
  Wait(Timeout(grace));
  SignalGroup(SIGKILL);
  Signal(SIGKILL);
  return Wait();
}

void Process::Detach() {
  if (!std::exchange(child_->detached, true) && !TryWait()) ReapWhenDone(pid());
}

std::optional<Strings> ProcessStat(pid_t pid) {
  const std::string stat = TryReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
  const size_t open = stat.find('('), close = stat.rfind(')');  // the name may hold anything
  if (open == stat.npos || close == stat.npos) return std::nullopt;
  Strings fields = {"", std::to_string(pid), stat.substr(open + 1, close - open - 1)};
  for (const std::string_view field : Words(std::string_view(stat).substr(close + 1))) fields.emplace_back(field);
  return fields;
}

std::vector<pid_t> ProcessTree(pid_t pid) {
  constexpr size_t kParentField = 4;
  std::multimap<std::string, pid_t> children;
  for (const DirEntry& entry : TryListDir("/proc")) {
    const pid_t child = ParseInt<pid_t>(entry.name).value_or(0);
    const auto stat = child > 0 ? ProcessStat(child) : std::nullopt;
    if (stat) children.emplace(stat->at(kParentField), child);
  }
  std::vector<pid_t> tree;
  if (pid > 0 && ProcessStat(pid)) tree.push_back(pid);
  for (size_t next = 0; next < tree.size(); ++next) {
    const auto [first, last] = children.equal_range(std::to_string(tree[next]));
    for (auto child = first; child != last; ++child) tree.push_back(child->second);
  }
  return tree;
}

std::vector<Path> OpenFiles(pid_t pid) {
  std::vector<Path> files;
  const Path descriptors = fmt::format("/proc/{}/fd", pid);
  for (const DirEntry& entry : TryListDir(descriptors)) {
    if (auto target = ReadLink(descriptors / entry.name)) files.push_back(std::move(*target));
  }
  return files;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || (::kill(pid, 0) < 0 && errno != EPERM)) return false;
  // A process whose first thread has ended looks like a zombie while its other threads still hold its files.
  const auto stat = ProcessStat(pid);
  return !stat || stat->at(3) != "Z" || stat->at(20) != "1";
}

void ReapWhenDone(pid_t pid) {
  if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) return;
  // It touches nothing of ours and may outlive every owner, so it belongs to no TaskGroup.
  std::thread([pid] { TEMP_FAILURE_RETRY(::waitpid(pid, nullptr, 0)); }).detach();
}

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);  // were it ignored, no exit status could be read
  if (rlimit limit; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    original_descriptor_limit = limit;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Exec(const Path& program, const Strings& argv, const Env& env) {
  SyncPendingNow();  // the new image knows nothing of what the syncer of this one holds
  const Env unique = DeduplicateEnv(env);
  const auto argv_pointers = pointersTo(argv, program), env_pointers = pointersTo(unique, program);
  rlimit raised;
  ::getrlimit(RLIMIT_NOFILE, &raised);
  if (original_descriptor_limit) ::setrlimit(RLIMIT_NOFILE, &*original_descriptor_limit);
  ::execve(program.c_str(), argv_pointers.data(), env_pointers.data());
  const int errnum = errno;
  ::setrlimit(RLIMIT_NOFILE, &raised);
  throw Error::System(errnum, "exec " + program.native());
}

}  // namespace orvane
