/*
 * Starts programs with posix_spawn, reads their output on the asio loop and reports how they
 * ended. A captured run goes from Child::spawn to collect_output, which reads stdout and stderr to
 * their ends and only then calls wait(). Child owns the process id: wait() reaps it and sets
 * reaped_, and a Child dropped before that kills its process and has it reaped in the background.
 * ExitWatch sees the end of a child without reaping it, so it can run beside the owner.
 */
#include "tavik/proc/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/blocking.hpp"

// POSIX leaves this declaration to the program. The environment helpers copy from it, and spawn
// passes it on when the spec has no env.
extern char** environ;

namespace tavik::proc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
// An exit code of 137 looks the same.
int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Setting -1 makes a second call harmless; closing the same number twice could hit a descriptor
// opened since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The descriptors of one spawn; whatever was not handed on is closed on the way out.
struct SpawnPipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Also runs after a successful spawn and closes the child's ends in the parent. With the write
    // end of stdout still open here, read_to_end would not see the end of the stream.
    ~SpawnPipes() {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

// An unassigned descriptor gives empty text. The end comes when every holder of the write end has
// closed it, so a grandchild that inherited stdout keeps the read going after the child exits.
asio::awaitable<Result<std::string>> read_to_end(asio::posix::stream_descriptor& pipe) {
    std::string all;
    if (!pipe.is_open()) co_return all;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        all.append(buf, n);
        if (ec == asio::error::eof) break;
        if (ec) co_return std::unexpected(Error::from_error_code(ec).context("read child output"));
    }
    pipe.close();
    co_return all;
}

// A child nobody waits for any more: killed (with its group when it has one) and reaped on a
// thread of its own, since a process in uninterruptible sleep may take a while to die.
void kill_and_reap_in_background(pid_t pid, bool group) {
    ::kill(group ? -pid : pid, SIGKILL);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

// Tries name in each folder of path_var in order and returns the first regular file that may be
// executed. An empty piece stands for the current folder: in /bin::/opt the second try is the bare
// name. A name with a slash is returned unchecked.
Result<std::string> find_program(const std::string& name, std::string_view path_var) {
    if (name.find('/') != std::string::npos) return name;
    if (name.empty()) return fail_errno(ENOENT);
    bool denied = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path_var.find(':', start);
        std::string_view dir = path_var.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
        struct stat sb {};
        if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                std::error_code ec;
                // Made absolute because spawn may change to spec.cwd before the exec, where a
                // relative result would point elsewhere.
                auto abs = std::filesystem::absolute(candidate, ec);
                return ec ? candidate : abs.string();
            }
            // The search goes on, as a later folder may hold a usable file; the flag only turns a
            // final ENOENT into EACCES.
            denied = true;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return fail_errno(denied ? EACCES : ENOENT);
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (std::string_view n : names) drop = drop || n == name;
        if (!drop) env.emplace_back(entry);
    }
    return env;
}

// Inherited entries named in extra are left out before extra is appended, so the child does not
// get both the old and the new value. SEED_TOKEN is not inherited, though extra could still set
// it.
std::vector<std::string> python_child_env(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (name == "SEED_TOKEN") continue;
        bool replaced = false;
        for (const auto& [k, v] : extra) replaced = replaced || k == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

std::vector<std::string> python_args(std::vector<std::string> args) {
    // Interpreter options have to stand before the script name, or Python hands them to the
    // script. -P keeps the script's folder off sys.path and -B stops .pyc files.
    args.insert(args.begin(), {"-P", "-B"});
    return args;
}

Result<Child> Child::spawn(const asio::any_io_executor& ex, const ChildSpec& spec) {
    std::string exe = spec.exe;
    if (spec.search_path) {
        const char* path = std::getenv("PATH");
        // No PATH at all: the same default directories as the C library's own search.
        auto found = find_program(spec.exe, path ? std::string_view(path) : std::string_view("/bin:/usr/bin"));
        if (!found) return std::unexpected(std::move(found).error());
        exe = std::move(*found);
    }

    SpawnPipes p;
    // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; dup2 gives
    // the child copies without the flag.
    if (spec.stdin_pipe && ::pipe2(p.in, O_CLOEXEC) != 0) return fail_errno(errno);
    if (spec.stdout_pipe && ::pipe2(p.out, O_CLOEXEC) != 0) return fail_errno(errno);
    if (spec.stderr_pipe && ::pipe2(p.err, O_CLOEXEC) != 0) return fail_errno(errno);

    SpawnActions a;
    // File actions run in the order they are added. A stream without a pipe gets /dev/null and so
    // does not share the parent's.
    if (spec.stdin_pipe)
        posix_spawn_file_actions_adddup2(&a.fa, p.in[0], 0);
    else
        posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
    if (spec.stdout_pipe)
        posix_spawn_file_actions_adddup2(&a.fa, p.out[1], 1);
    else
        posix_spawn_file_actions_addopen(&a.fa, 1, "/dev/null", O_WRONLY, 0);
    if (spec.stderr_pipe)
        posix_spawn_file_actions_adddup2(&a.fa, p.err[1], 2);
    else
        posix_spawn_file_actions_addopen(&a.fa, 2, "/dev/null", O_WRONLY, 0);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&a.fa, spec.cwd->c_str());
    // Has to come after the dup2 actions: it closes the pipe ends they copy from.
    posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);

    // Blocked and ignored signals survive an exec, so the child is given an empty mask and the
    // default SIGPIPE.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigmask(&a.attr, &empty);
    posix_spawnattr_setsigdefault(&a.attr, &defaults);
    // setsid already makes the child leader of a new group, so the group setting is needed only
    // otherwise.
    if (spec.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (spec.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // 0 makes the child's pid its group id, which lets kill_group use -pid_.
        posix_spawnattr_setpgroup(&a.attr, 0);
    }
    posix_spawnattr_setflags(&a.attr, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.exe.c_str()));  // the name as asked for, as a shell passes it
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // An env that is set but empty gives the child no variables; an unset one passes on environ.
    std::vector<char*> envp;
    if (spec.env) {
        for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &a.fa, &a.attr, argv.data(), spec.env ? envp.data() : environ);
    if (rc != 0) return fail_errno(rc);

    Child c;
    c.pid_ = pid;
    c.own_group_ = spec.own_process_group || spec.new_session;
    // All three exist even without a pipe; is_open() then tells read_to_end that there is nothing
    // to read.
    c.in_ = std::make_unique<asio::posix::stream_descriptor>(ex);
    c.out_ = std::make_unique<asio::posix::stream_descriptor>(ex);
    c.err_ = std::make_unique<asio::posix::stream_descriptor>(ex);
    // The -1 left behind stops ~SpawnPipes from closing an end the descriptor now owns.
    if (spec.stdin_pipe) c.in_->assign(std::exchange(p.in[1], -1));
    if (spec.stdout_pipe) c.out_->assign(std::exchange(p.out[0], -1));
    if (spec.stderr_pipe) c.err_->assign(std::exchange(p.err[0], -1));
    return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      reaped_(o.reaped_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far would otherwise lose its owner and stay unreaped.
        reap_now();
        pid_ = std::exchange(o.pid_, -1);
        own_group_ = o.own_group_;
        reaped_ = o.reaped_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() { reap_now(); }

void Child::reap_now() {
    if (pid_ <= 0 || reaped_) return;
    // Nobody waits for it any more: it must neither run on unobserved nor stay a zombie.
    kill_and_reap_in_background(pid_, own_group_);
    reaped_ = true;
}

// Refused after reaping, when the kernel may have given the number to another process.
bool Child::kill(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

bool Child::kill_group(int sig) {
    if (pid_ <= 0 || reaped_) return false;
    return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

// Suspends until the child ends, then reaps it and returns its exit code; a second call fails.
// Until it succeeds reaped_ stays unset, so a wait that failed or was cancelled on the pidfd
// leaves the reaping to the destructor.
asio::awaitable<Result<int>> Child::wait() {
    if (pid_ <= 0 || reaped_) co_return fail("child already reaped");
    const pid_t pid = pid_;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int wstatus = 0;
    if (fd >= 0) {
        asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, fd);
        auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(Error::from_error_code(ec).context("wait for child"));
        pid_t r;
        // The pidfd becomes readable once the process has ended, so this does not hold up the
        // loop.
        while ((r = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
        }
        if (r < 0) co_return fail_errno(errno);
    } else {
        // No pidfd (an old kernel): a worker blocks in waitpid instead of the loop.
        auto reap = async::run_blocking<Result<int>>([pid]() -> Result<int> {
            int st = 0;
            pid_t got;
            while ((got = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
            }
            if (got < 0) return fail_errno(errno);
            return st;
        });
        auto r = co_await std::move(reap);
        if (!r) co_return std::unexpected(std::move(r).error());
        wstatus = *r;
    }
    reaped_ = true;
    co_return status_of(wstatus);
}

ExitWatch::ExitWatch(asio::any_io_executor ex, pid_t pid, int pidfd) : ex_(std::move(ex)), pid_(pid) {
    if (pidfd >= 0) pidfd_ = std::make_unique<asio::posix::stream_descriptor>(ex_, pidfd);
}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

Result<ExitWatch> ExitWatch::open(const asio::any_io_executor& ex, const Child& child) {
    if (child.pid() <= 0) return fail("no child to watch");
    // Opened while the child is unreaped, so the descriptor is bound to this very process.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    // ENOSYS alone leads to polling in exited(); another failure, such as too many open
    // descriptors, is returned.
    if (fd < 0 && errno != ENOSYS) return fail_errno(errno);
    return ExitWatch(ex, child.pid(), fd);
}

asio::awaitable<Result<void>> ExitWatch::exited() {
    if (pidfd_) {
        auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(Error::from_error_code(ec).context("wait for child exit"));
        co_return Result<void>{};
    }
    asio::steady_timer timer(ex_);
    while (true) {
        // Zeroed each round, because waitid with WNOHANG also returns 0 while the child still
        // runs, and then si_pid stays 0.
        siginfo_t info{};
        // WNOWAIT: the child stays unreaped for whoever holds it; ECHILD: that one reaped it.
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == ECHILD) co_return Result<void>{};
        if (r < 0 && errno != EINTR) co_return fail_errno(errno);
        if (r == 0 && info.si_pid == pid_) co_return Result<void>{};
        timer.expires_after(std::chrono::milliseconds(50));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(Error::from_error_code(ec).context("wait for child exit"));
    }
}

namespace {

// The caller must keep child alive until this coroutine is done. Waiting before reading could
// hang, as a child blocked on a full pipe does not exit.
asio::awaitable<Result<ChildOutput>> collect_output(Child& child) {
    // Both streams at once: a child that fills one pipe while we wait on the other would stall.
    auto both = read_to_end(child.stdout_pipe()) && read_to_end(child.stderr_pipe());
    auto [out, err] = co_await std::move(both);
    if (!out) co_return std::unexpected(std::move(out).error());
    if (!err) co_return std::unexpected(std::move(err).error());
    CO_TRY_LET(int status, co_await child.wait());
    co_return ChildOutput{status, std::move(*out), std::move(*err)};
}

}  // namespace

// A non-zero exit is a normal result; errors come from spawning, reading or waiting. Nothing here
// writes to stdin, so a command that reads its input to the end needs stdin_pipe off.
asio::awaitable<Result<ChildOutput>> run_captured(ChildSpec spec) {
    auto ex = co_await asio::this_coro::executor;
    CO_TRY_LET(Child child, Child::spawn(ex, spec));
    auto collecting = collect_output(child);
    co_return co_await std::move(collecting);
}

// Returns nullopt when the deadline passes first, and drops the output read so far.
asio::awaitable<Result<std::optional<ChildOutput>>> run_captured_until(
    ChildSpec spec, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    CO_TRY_LET(Child child, Child::spawn(ex, spec));
    if (!deadline) {
        auto collecting = collect_output(child);
        CO_TRY_LET(ChildOutput out, co_await std::move(collecting));
        co_return std::optional<ChildOutput>(std::move(out));
    }
    asio::steady_timer timer(ex, *deadline);
    // The loser is cancelled and has finished before this resumes, so no read still uses child
    // afterwards.
    auto race = collect_output(child) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto won = co_await std::move(race);
    // Index 0 also covers a collection that failed, since its errors are returned as values.
    if (won.index() == 0) {
        auto out = std::get<0>(std::move(won));
        if (!out) co_return std::unexpected(std::move(out).error());
        co_return std::optional<ChildOutput>(std::move(*out));
    }
    // Time is up: the reads are cancelled; the group kill and the reaping follow when `child`
    // goes out of scope, which happens before anything else may start.
    child.kill_group(SIGKILL);
    co_return std::optional<ChildOutput>();
}

}  // namespace tavik::proc
