#include "tests/support/subprocess.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ProcessOptions& options) {
    for (const auto& [name, value] : options.env) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
}

void send_signal(pid_t pid, const ProcessOptions& options, int out_fd) {
    if (options.interrupt_on_terminal && options.stdout_on_terminal) {
        const char interrupt = 0x03;
        [[maybe_unused]] const auto written = ::write(out_fd, &interrupt, 1);
    } else {
        ::kill(pid, options.signal);
    }
}

int status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The program's status once it has ended, without waiting for it.
std::optional<int> ended_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    return status_of(status);
}

// Sends the options' signals, each once, when their conditions are met.
class Signaller {
public:
    Signaller(pid_t pid, const ProcessOptions& options, int out_fd)
        : pid_(pid), options_(options), out_fd_(out_fd),
          first_pending_(options.signal_when || options.signal_deadline.count() > 0),
          second_pending_(options.second_signal.has_value()) {}

    void send_due(ProcessResult& result) {
        const auto now = std::chrono::steady_clock::now();
        if (first_pending_) {
            const bool seen = options_.signal_when && result.out.find(*options_.signal_when) != std::string::npos;
            const bool late = options_.signal_deadline.count() > 0 && now - started_ >= options_.signal_deadline;
            if (seen || late) {
                send_signal(pid_, options_, out_fd_);
                result.signalled_at = std::chrono::steady_clock::now();
                first_pending_ = false;
            }
        }
        if (second_pending_ && result.signalled_at && now - *result.signalled_at >= options_.second_signal_after) {
            ::kill(pid_, *options_.second_signal);
            second_pending_ = false;
        }
    }
    bool pending() const { return first_pending_ || second_pending_; }

private:
    pid_t pid_;
    const ProcessOptions& options_;
    int out_fd_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool first_pending_;
    bool second_pending_;
};

// Reads both descriptors until both are closed (a terminal reports EIO),
// sending the options' signals when their conditions are met. With
// `stop_reading_at_exit`, reading also ends once the program has ended and
// nothing more has come for half a second; its status is then returned.
std::optional<int> drain(pid_t pid, const ProcessOptions& options, int out_fd, int err_fd, ProcessResult& result) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    Signaller signaller(pid, options, out_fd);
    std::optional<int> ended;
    while (open_count > 0) {
        signaller.send_due(result);
        const bool watching = signaller.pending() || options.stop_reading_at_exit;
        // What an ended program wrote to a terminal reaches this side only
        // once the kernel has passed it on, late on a busy machine: reading
        // ends after half a second with nothing more.
        const int ready = ::poll(fds, 2, ended ? 500 : watching ? 10 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 && ended) break;
        if (options.stop_reading_at_exit && !ended) ended = ended_status(pid);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd& still_open : fds)
        if (still_open.fd >= 0) ::close(still_open.fd);
    return ended;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status_of(status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {.status = -1, .out = "", .err = "pipe failed"};
    int out_fd = -1;
    pid_t pid;
    if (options.stdout_on_terminal) {
        pid = ::forkpty(&out_fd, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::dup2(err_pipe[1], 2);
            exec_child(argv, options);
        }
    } else {
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {.status = -1, .out = "", .err = "pipe failed"};
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            exec_child(argv, options);
        }
        ::close(out_pipe[1]);
        out_fd = out_pipe[0];
    }
    ::close(err_pipe[1]);
    if (pid < 0) return {.status = -1, .out = "", .err = "fork failed"};
    ProcessResult result{.status = 0, .out = "", .err = ""};
    const std::optional<int> ended = drain(pid, options, out_fd, err_pipe[0], result);
    result.status = ended ? *ended : wait_status(pid);
    return result;
}
