// Child processes for integration tests: vorn-host driven through its console, and peers
// (sipp, baresip) run to completion. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The build tree's folder (bin/vorn-host, libexec/...).
std::string build_dir();

// Runs a program to its end; its exit status, or -1 when it had to be killed at the time-out.
// Standard output and error go to `log_file` when given.
int run_program(const std::vector<std::string> &argv, std::chrono::milliseconds timeout,
                const std::string &log_file = "");

// A program started in the background, killed on destruction if still running.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string> &argv, const std::string &log_file = "");
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram &) = delete;
    BackgroundProgram &operator=(const BackgroundProgram &) = delete;
    // The exit status, or -1 when it was still running at the time-out (then it is killed).
    int wait(std::chrono::milliseconds timeout);

private:
    pid_t pid = -1;
};

// vorn-host with its console on pipes; standard output and error are collected line by line.
class HostProcess {
public:
    explicit HostProcess(const std::vector<std::string> &arguments);
    ~HostProcess();  // "quit", then a bounded wait, then SIGKILL
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    void command(const std::string &line);
    // The first line (not returned before) of standard output that satisfies `match`.
    std::optional<std::string> wait_output(const std::function<bool(const std::string &)> &match,
                                           std::chrono::milliseconds timeout);
    // Whether a line of standard error contains `text` (seen so far, or within the time-out).
    bool wait_log(const std::string &text, std::chrono::milliseconds timeout);
    std::vector<std::string> log_lines();
    // The exit status once the process has ended, or -1 at the time-out.
    int wait_exit(std::chrono::milliseconds timeout);

private:
    void collect(int fd, std::vector<std::string> *lines);

    pid_t pid = -1;
    int input = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> output;
    size_t output_taken = 0;
    std::vector<std::string> errors;
    std::thread output_reader;
    std::thread error_reader;
    int exit_status = -1;
    bool exited = false;
};
