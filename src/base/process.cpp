/*
 * Starts host programs with posix_spawn and collects their results. Spawn resolves the program,
 * makes the pipes and starts the child in a new process group with a merged environment, returning
 * the parent's pipe ends and a Child::Shared. Run polls those pipes until both outputs close and
 * then reaps the child; Child leaves the pipes to its caller and reaps in Wait or in its
 * destructor. A context's OnDone callback holds the same Child::Shared, so a kill and the reap are
 * serialised on its mutex.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "base/unique_fd.h"

extern char** environ;

namespace bk::proc {

// Kill and reap race: the pid may only be signalled while the child is not
// yet reaped, so both happen under one mutex.
struct Child::Shared {
  std::mutex mu;
  int pid = -1;
  bool reaped = false;  // guarded by mu

  void KillGroup() {
    std::lock_guard lock(mu);
    // Signalling the group first and then the pid also reaches the child itself if it has left
    // that group.
    if (!reaped && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
};

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Pipe {
  UniqueFd read, write;
};

// A pipe whose ends are close-on-exec.
bool MakePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs; the child still gets its own ends,
  // because dup2 clears the flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return true;
}

// Waits for the child; decodes the status into an exit code and error.
Status Reap(Child::Shared& shared, int& exit_code) {
  siginfo_t info{};
  // Waits for the exit without reaping (WNOWAIT) and without holding the mutex, so KillGroup can
  // still take the mutex while the child runs.
  while (::waitid(P_PID, static_cast<id_t>(shared.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(shared.mu);
    // The reap happens under the mutex, and reaped is set in the same section, so KillGroup never
    // signals a pid that has been freed and may have been reused.
    while (::waitpid(shared.pid, &status, 0) < 0 && errno == EINTR) {
    }
    shared.reaped = true;
  }
  if (WIFEXITED(status)) {
    exit_code = WEXITSTATUS(status);
    if (exit_code == 0) return {};
    return Fail("exit status " + std::to_string(exit_code));
  }
  exit_code = -1;
  // A status that is neither an exit nor a signal reads as SIGKILL. SIGKILL gives "killed"; other
  // signals give their lowercased description.
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  std::string name = sig == SIGKILL ? "killed" : str::ToLower(::sigdescr_np(sig) ? ::sigdescr_np(sig) : "unknown");
  return Fail("signal: " + name);
}

struct Spawned {
  std::shared_ptr<Child::Shared> shared;
  UniqueFd in, out, err;  // the parent's ends
};

Result<Spawned> Spawn(const Command& cmd, bool want_input) {
  auto path = LookPath(cmd.program);
  if (!path) return Fail(path.error());
  if (!cmd.dir.empty()) {
    struct stat st{};
    if (::stat(cmd.dir.c_str(), &st) != 0) {
      return Fail("chdir " + cmd.dir + ": " + ErrnoText(errno));
    }
  }

  Pipe in, out, err;
  if (!MakePipe(out) || !MakePipe(err) || (want_input && !MakePipe(in))) {
    return Fail("pipe: " + ErrnoText(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (want_input) posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  // The child gets its standard streams only, even if a descriptor of this
  // process missed its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every signal at its default action. Process group
  // 0 makes it the leader of a new group whose id is its pid, which is the group KillGroup
  // targets.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_store;
  argv_store.push_back(cmd.program);
  argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  // An inherited entry is dropped when an extra entry has the same "KEY=" prefix, and the extras
  // go at the end. With PATH=/usr/bin inherited and PATH=/opt given, only PATH=/opt remains.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool overridden = false;
    for (const auto& extra : cmd.env) {
      auto eq = extra.find('=');
      if (eq != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, eq + 1))) overridden = true;
    }
    if (!overridden) env_store.emplace_back(entry);
  }
  env_store.insert(env_store.end(), cmd.env.begin(), cmd.env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // An ENOENT from posix_spawn while a working directory is set is reported against that
    // directory.
    if (rc == ENOENT && !cmd.dir.empty()) return Fail("chdir " + cmd.dir + ": " + ErrnoText(rc));
    return Fail("fork/exec " + *path + ": " + ErrnoText(rc));
  }

  Spawned s;
  s.shared = std::make_shared<Child::Shared>();
  s.shared->pid = pid;
  s.out = std::move(out.read);
  s.err = std::move(err.read);
  s.in = std::move(in.write);
  return s;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    struct stat st{};
    int err = ::stat(name.c_str(), &st) != 0 ? errno : EACCES;
    return Fail("fork/exec " + name + ": " + ErrnoText(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  }
  const char* env_path = std::getenv("PATH");
  if (!name.empty()) {
    for (const auto& dir : str::Split(env_path ? env_path : "", ":")) {
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Fail("exec: " + str::Quote(name) + ": executable file not found in $PATH", ErrorKind::kNotFound);
}

Output Run(const ContextPtr& ctx, const Command& cmd, size_t max_output) {
  Output result;
  // If the context has already ended, the run stops before anything starts: exit code -1, started
  // false, and the context's error.
  if (ctx && ctx->Done()) {
    result.exit_code = -1;
    result.error = *ctx->Err();
    return result;
  }
  auto spawned = Spawn(cmd, cmd.input.has_value());
  if (!spawned) {
    result.exit_code = -1;
    result.error = spawned.error();
    return result;
  }
  result.started = true;
  auto shared = spawned->shared;
  Context::Registration reg;
  // When the context ends, the whole group is killed; this closes the output pipes and lets the
  // loop below finish.
  if (ctx) reg = ctx->OnDone([shared] { shared->KillGroup(); });

  std::string input = cmd.input.value_or("");
  size_t in_off = 0;
  UniqueFd in = std::move(spawned->in), out = std::move(spawned->out), err = std::move(spawned->err);
  if (in.ok()) {
    ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) in.reset();
  }
  std::optional<Error> failure;
  char buf[16384];
  while (out.ok() || err.ok()) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.ok()) { idx_out = n; fds[n++] = {out.get(), POLLIN, 0}; }
    if (err.ok()) { idx_err = n; fds[n++] = {err.get(), POLLIN, 0}; }
    if (in.ok()) { idx_in = n; fds[n++] = {in.get(), POLLOUT, 0}; }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      // The outputs can no longer be read: the child goes, and so do all
      // its pipes.
      failure = Error("poll: " + ErrnoText(errno));
      shared->KillGroup();
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        // Output beyond max_output is still read, so the child never blocks on a full pipe, but it
        // is dropped. With max_output 10, 8 bytes held and 5 read, 2 bytes are kept.
        size_t room = sink.size() < max_output ? max_output - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writes may be partial, and in_off tracks the progress. The pipe closes on a hard error or
      // once all input is written, so the child sees end of file.
      ssize_t put = ::write(in.get(), input.data() + in_off, input.size() - in_off);
      if (put > 0) in_off += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) in.reset();
      if (in_off >= input.size()) in.reset();
    }
  }
  // All pipes are closed before the reap, so a child still using them gets end of file or a broken
  // pipe instead of blocking the wait.
  in.reset();
  out.reset();
  err.reset();
  int code = -1;
  Status st = Reap(*shared, code);
  reg.Release();
  result.exit_code = code;
  if (failure) result.error = std::move(failure);
  else if (!st) result.error = st.error();
  return result;
}

Result<std::unique_ptr<Child>> Child::Start(const ContextPtr& ctx, const Command& cmd) {
  if (ctx && ctx->Done()) return Fail(*ctx->Err());
  auto spawned = Spawn(cmd, false);
  if (!spawned) return Fail(spawned.error());
  std::unique_ptr<Child> child(new Child());
  child->pid_ = spawned->shared->pid;
  child->out_ = std::move(spawned->out);
  child->err_ = std::move(spawned->err);
  child->shared_ = spawned->shared;
  if (ctx) {
    auto shared = child->shared_;
    child->kill_on_done_ = ctx->OnDone([shared] { shared->KillGroup(); });
  }
  return child;
}

Status Child::Wait() {
  if (!shared_) return Fail("wait: no child");
  {
    std::lock_guard lock(shared_->mu);
    // A second Wait answers from the stored exit code without waiting again; any death by signal
    // reads as "signal: killed" here.
    if (shared_->reaped) return exit_code_ == 0 ? Status{} : Fail(exit_code_ < 0 ? "signal: killed" : "exit status " + std::to_string(exit_code_));
  }
  Status st = Reap(*shared_, exit_code_);
  kill_on_done_.Release();
  return st;
}

void Child::Kill() {
  if (shared_) shared_->KillGroup();
}

Child::~Child() {
  // The callback is released first, so the context no longer reaches this child. A child still
  // running is then killed and reaped, so none is left as a zombie.
  kill_on_done_.Release();
  if (shared_) {
    bool reaped;
    {
      std::lock_guard lock(shared_->mu);
      reaped = shared_->reaped;
    }
    if (!reaped) {
      shared_->KillGroup();
      Reap(*shared_, exit_code_);
    }
  }
}

}  // namespace bk::proc
