// A throw-away installation base for vorn-host: <dir>/libexec/drivers/sip.so is a link to the
// given driver module (none when empty). Removed with everything in it on destruction.
#pragma once

#include <chrono>
#include <string>
#include <vector>

class BaseFolder {
  public:
    explicit BaseFolder(const std::string &driver_module);
    ~BaseFolder();
    BaseFolder(const BaseFolder &) = delete;
    BaseFolder &operator=(const BaseFolder &) = delete;

    std::string file(const std::string &relative) const { return path + "/" + relative; }
    // Writes a file below the base (the folders must exist).
    void write(const std::string &relative, const std::string &text) const;

    std::string path;
};

std::string read_file(const std::string &path);

struct HostRun {
    int status;          // exit status, -1 when it had to be killed
    std::string output;  // standard output and error together
};

// Runs vorn-host with the arguments and no console input, to its end or the time-out.
HostRun run_host(const BaseFolder &base, const std::vector<std::string> &arguments,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
