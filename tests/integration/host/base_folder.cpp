/*
 * Gives a test a temporary installation folder that lives as long as its BaseFolder object, and
 * runs the host program to its end with its output captured. run_host puts its log beside the
 * folder, not in it, so it has to remove that log itself.
 */
#include "tests/integration/host/base_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"

BaseFolder::BaseFolder(const std::string &driver_module) {
    // mkdtemp overwrites the six X in place, so this has to be a writable array.
    char pattern[] = "/tmp/vorn-host-base-XXXXXX";
    path = mkdtemp(pattern);
    std::filesystem::create_directories(file("libexec/drivers"));
    if (!driver_module.empty()) {
        // A relative target is resolved from libexec/drivers, so "../../x.so" means x.so in the
        // base.
        std::filesystem::create_symlink(driver_module, file("libexec/drivers/sip.so"));
    }
}

BaseFolder::~BaseFolder() {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void BaseFolder::write(const std::string &relative, const std::string &text) const {
    std::ofstream(file(relative), std::ios::binary) << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

HostRun run_host(const BaseFolder &base, const std::vector<std::string> &arguments,
                 std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{build_dir() + "/bin/vorn-host"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string log = base.path + ".log";
    // Braced initialisers are evaluated left to right, so the log is read after the program has
    // ended.
    HostRun run{run_program(argv, timeout, log), read_file(log)};
    std::filesystem::remove(log);
    return run;
}
