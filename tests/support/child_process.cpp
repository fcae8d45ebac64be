/*
 * Starts child processes with their standard streams redirected and waits for them with a
 * deadline. BackgroundProgram sends both outputs to one log, while HostProcess keeps three pipes
 * and runs one reader thread for each output stream. The readers append whole lines to output and
 * errors under one mutex and wake waiters through one condition variable. A child is reaped once;
 * after that a cleared pid or the exited flag keeps later calls from waiting on it or signalling
 * it again.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// POSIX leaves this declaration to the program; passing environ on gives the child the same
// environment.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1. A negative descriptor leaves that stream inherited. The dup2
// actions clear close-on-exec on the copies, so pipe ends opened with O_CLOEXEC still reach the
// child as 0, 1 and 2. argv must name at least the program, which is looked up in PATH.
pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    }
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    }
    // These pointers borrow from argv, which outlives the spawn call; the list must end with a
    // null pointer.
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        // After a failure the value left in pid is unspecified, so it is set again.
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls for the child's end; -1 when it is still running at the deadline.
int wait_until(pid_t pid, Clock::time_point deadline, bool *ended) {
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a child that has already ended is reported
        // even when the deadline has passed.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            *ended = true;
            // Death by a signal is reported as a shell does it: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) {
            *ended = false;
            return -1;
        }
        usleep(10000);
    }
}

// SIGKILL cannot be caught, so the blocking waitpid ends, and it leaves no zombie behind.
void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

std::string build_dir() { return VORN_BUILD_DIR; }

int run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                const std::string &log_file) {
    BackgroundProgram program(argv, log_file);
    return program.wait(timeout);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string> &argv,
                                     const std::string &log_file) {
    int log = log_file.empty() ? open("/dev/null", O_WRONLY)
                               : open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_in = open("/dev/null", O_RDONLY);
    // Standard output and error share one open file and so one offset; neither overwrites the
    // other's text.
    pid = spawn(argv, null_in, log, log);
    close(null_in);
    close(log);
}

BackgroundProgram::~BackgroundProgram() {
    if (pid > 0) {
        kill_and_reap(pid);
    }
}

int BackgroundProgram::wait(std::chrono::milliseconds timeout) {
    if (pid <= 0) {
        return -1;
    }
    bool ended = false;
    const int status = wait_until(pid, Clock::now() + timeout, &ended);
    if (!ended) {
        kill_and_reap(pid);
    }
    // Reaped either way. Clearing pid keeps the destructor from signalling a number the system may
    // have given to another process; a second wait() returns -1.
    pid = -1;
    return status;
}

HostProcess::HostProcess(const std::vector<std::string> &arguments) {
    // A host that has already exited must fail the test, not kill it on the next command.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps our pipe ends out of the children: a host holding in[1] itself would
    // never see the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv{build_dir() + "/bin/vorn-host"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid = spawn(argv, in[0], out[1], err[1]);
    // The child has its own copies. With out[1] or err[1] still open here, the readers would never
    // reach end of file and the destructor's joins would hang.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input = in[1];
    output_reader = std::thread(&HostProcess::collect, this, out[0], &output);
    error_reader = std::thread(&HostProcess::collect, this, err[0], &errors);
}

HostProcess::~HostProcess() {
    if (pid > 0 && !exited) {
        command("quit");
        if (wait_exit(std::chrono::seconds(10)) < 0) {
            kill_and_reap(pid);
        }
    }
    if (input >= 0) {
        close(input);
    }
    // Joined only after the process has ended or been killed, which closes its pipe ends and lets
    // collect() finish.
    if (output_reader.joinable()) {
        output_reader.join();
    }
    if (error_reader.joinable()) {
        error_reader.join();
    }
}

// Runs on a reader thread and owns fd. A partial line waits in pending: "ab\ncd" and then "e\n"
// give "ab" and "cde". The mutex is not held during read().
void HostProcess::collect(int fd, std::vector<std::string> *lines) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> guard(lock);
            lines->push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed.notify_all();
        }
    }
    close(fd);
}

void HostProcess::command(const std::string &line) {
    const std::string text = line + "\n";
    // With SIGPIPE ignored, a write to a host that is gone returns an error; input is then closed
    // and later commands do nothing.
    if (input >= 0 && write(input, text.data(), text.size()) < 0) {
        close(input);
        input = -1;
    }
}

// A match also uses up the lines before it: with a, b, c and a match on b, the next call starts at
// c. Without a match nothing is used up. `match` runs with the mutex held, so it must not call
// this object's locking methods.
std::optional<std::string> HostProcess::wait_output(
    const std::function<bool(const std::string &)> &match, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    const auto deadline = Clock::now() + timeout;
    size_t checked = output_taken;
    for (;;) {
        for (; checked < output.size(); ++checked) {
            if (match(output[checked])) {
                output_taken = checked + 1;
                return output[checked];
            }
        }
        // Lines that arrive just as the time runs out are still looked at once before giving up.
        if (changed.wait_until(guard, deadline) == std::cv_status::timeout &&
            checked == output.size()) {
            return std::nullopt;
        }
    }
}

// Searches from the first line each time, so unlike wait_output() it can find the same line again.
bool HostProcess::wait_log(const std::string &text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        for (const std::string &line : errors) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

std::vector<std::string> HostProcess::log_lines() {
    std::lock_guard<std::mutex> guard(lock);
    return errors;
}

int HostProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid <= 0) {
        return -1;
    }
    // The status is remembered, as a reaped child cannot be waited for twice.
    if (!exited) {
        exit_status = wait_until(pid, Clock::now() + timeout, &exited);
    }
    return exited ? exit_status : -1;
}
