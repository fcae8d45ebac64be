// vorn-host: loads the driver plug-in, hands it commands from the console and shows what it
// reports. Runs until SIGINT or the console command "quit", which stop it at once, or SIGTERM
// or the console command "drain", which stop it once its calls have ended.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "host/vorn_core.h"
#include "host/vorn_driver.h"
#include "host/xml_config.h"
#include "platform/vorn_host/call_applications.h"
#include "platform/vorn_host/chat_relay.h"
#include "platform/vorn_host/config_check.h"
#include "platform/vorn_host/console_host.h"
#include "platform/vorn_host/console_reader.h"
#include "platform/vorn_host/default_config.h"
#include "platform/vorn_host/driver_module.h"
#include "platform/vorn_host/host_settings.h"
#include "platform/vorn_host/operations.h"
#include "platform/xml_index.h"

namespace {

const char usage[] =
    "usage: vorn-host [--base DIR] [--config FILE] [--log-level LEVEL]\n"
    "       vorn-host [--base DIR] --check-config FILE\n"
    "  --base DIR           installation base (default: the folder above this program's)\n"
    "  --config FILE        the driver configuration (default: the built-in one)\n"
    "  --log-level LEVEL    trace, debug, info, warn or error (default: info)\n"
    "  --check-config FILE  prints what the host would load from FILE and every key it does\n"
    "                       not know, then exits: 0 when FILE is fine\n";

struct Options {
    std::string base;
    std::string config;
    std::string log_level = "info";
    std::string check_config;
};

// False after printing why the arguments are wrong.
bool parse_options(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        std::string *target = name == "--base"           ? &options->base
                              : name == "--config"       ? &options->config
                              : name == "--log-level"    ? &options->log_level
                              : name == "--check-config" ? &options->check_config
                                                         : nullptr;
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (target == nullptr || i + 1 == argc) {
            std::fprintf(stderr, "error: %s '%s'\n%s",
                         target == nullptr ? "Unknown option" : "Missing value for", name.c_str(),
                         usage);
            return false;
        }
        *target = argv[++i];
    }
    if (vorn::log_level_rank(options->log_level) < 0) {
        std::fprintf(stderr, "error: Unknown log level '%s'\n%s", options->log_level.c_str(),
                     usage);
        return false;
    }
    return true;
}

// How long the host waits at quit for the calls it hangs up to leave its call table, and how
// long it then gives the driver's event loop to send what ends them (a few of its turns).
constexpr std::chrono::seconds quit_wait{2};
constexpr std::chrono::milliseconds quit_settle{250};
// How often a graceful stop looks whether the last call has ended: 50 ms.
constexpr timespec drain_poll{0, 50 * 1000 * 1000};

// The console's "quit" and "drain" reach the main thread as these signals.
constexpr int console_quit = SIGUSR1;
constexpr int console_drain = SIGUSR2;

void print_error(const std::string &text) {
    std::fputs((vorn::log_line("error", text) + "\n").c_str(), stderr);
}

// The host's own section of the configuration file.
bool read_host_section(const std::string &path, vorn::IncomingSettings *incoming,
                       vorn::OutgoingSettings *outgoing, std::chrono::milliseconds *drain_timeout,
                       std::string *error) {
    XMLConfig config;
    if (config.load(path) != 0) {
        *error = "cannot be read";
        return false;
    }
    return vorn::read_incoming_settings(config, incoming, error) &&
           vorn::read_outgoing_settings(config, outgoing, error) &&
           vorn::read_drain_timeout(config, drain_timeout, error);
}

// Returns when the host is to stop: at once after SIGINT or "quit"; after SIGTERM or "drain",
// once the driver refuses new calls and the live calls have ended or `drain_timeout` has
// passed, or at once when SIGINT, "quit" or SIGTERM comes meanwhile.
void wait_for_stop(const sigset_t &signals, vorn::CallApplications &applications,
                   std::chrono::milliseconds drain_timeout, vorn::ConsoleHost &host) {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    if (received != SIGTERM && received != console_drain) {
        return;
    }
    applications.drain();
    host.print_log("info", "Stopping once the calls have ended, in " +
                               std::to_string(drain_timeout.count()) + " ms at most");
    const auto deadline = std::chrono::steady_clock::now() + drain_timeout;
    while (applications.live_calls() > 0 && std::chrono::steady_clock::now() < deadline) {
        const int more = sigtimedwait(&signals, nullptr, &drain_poll);
        if (more > 0 && more != console_drain) {
            return;
        }
    }
}

// The folder above the one holding this program.
std::string default_base() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "..";
    }
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.rfind('/'));  // the program's folder
    const size_t parent = path.rfind('/');
    return parent == 0 || parent == std::string::npos ? "/" : path.substr(0, parent);
}

// The base as an absolute folder, or empty after printing why it cannot be used.
std::string resolve_base(const std::string &base) {
    char *real = realpath(base.c_str(), nullptr);
    struct stat info {};
    if (real == nullptr || stat(real, &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "error: Base folder '%s': %s\n", base.c_str(),
                     real == nullptr ? std::strerror(errno) : "not a directory");
        std::free(real);
        return {};
    }
    std::string resolved = real;
    std::free(real);
    return resolved;
}

int run(const Options &options) {
    // CORE_PATH_BASE points into it while the driver lives.
    std::string base = resolve_base(options.base.empty() ? default_base() : options.base);
    if (base.empty()) {
        return 1;
    }
    if (!options.check_config.empty()) {
        return vorn::check_config(options.check_config, base, stdout);
    }
    std::string error;
    if (!options.config.empty() && XMLConfigIndex::load(options.config, &error) == nullptr) {
        std::fprintf(stderr, "error: Cannot read configuration '%s': %s\n", options.config.c_str(),
                     error.c_str());
        return 1;
    }
    vorn::DriverModule module;
    if (!vorn::load_driver_module(base + "/libexec/drivers/sip.so", &module, &error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }

    // Every thread started from here on inherits this mask, so that the signals reach the
    // sigwait below and nothing else.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal : {SIGINT, SIGTERM, console_quit, console_drain}) {
        sigaddset(&stop_signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::string config_path = options.config;
    std::string password_path;
    if (config_path.empty()) {
        vorn::DefaultConfig prepared;
        if (!vorn::prepare_default_config(base, &prepared, &error)) {
            print_error("Cannot write the default configuration: " + error);
            return 1;
        }
        config_path = prepared.config_path;
        password_path = prepared.password_path;
    }
    vorn::IncomingSettings incoming;
    vorn::OutgoingSettings outgoing;
    std::chrono::milliseconds drain_timeout{};
    if (!read_host_section(config_path, &incoming, &outgoing, &drain_timeout, &error)) {
        print_error("Configuration '" + config_path + "': " + error);
        return 1;
    }

    vorn::ChatRelay relay(incoming.chat_relay);
    vorn::CallApplications applications(std::move(incoming), std::move(outgoing));
    auto host = std::make_unique<vorn::ConsoleHost>(vorn::log_level_rank(options.log_level),
                                                    &applications, &relay);
    if (!password_path.empty()) {
        host->print_log("info", "Demo agent passwords are in '" + password_path + "'");
    }
    host->set_config_path(config_path);
    CORE_PATH_BASE = base.data();
    vorn::install_host_context(host.get());

    VORN_Driver *driver = module.create();
    if (driver == nullptr) {
        host->print_log("error", "driver_create returned no driver");
        return 1;
    }
    int status = 0;
    if (const int init = driver->get_init_result(); init != 0) {
        host->print_log("error",
                        "The driver failed to start (init returned " + std::to_string(init) + ")");
        status = 1;
    } else {
        applications.attach(driver);
        relay.attach(driver);
        vorn::ConsoleReader console(STDIN_FILENO, [&](const std::string &line, bool too_long) {
            if (too_long) {
                host->print("{\"error\":\"line too long\"}");
                return true;
            }
            const vorn::ConsoleAnswer answer = vorn::run_console_line(driver, line);
            if (!answer.json.empty()) {
                host->print(answer.json);
            }
            if (answer.quit || answer.drain) {
                kill(getpid(), answer.quit ? console_quit : console_drain);  // for wait_for_stop
            }
            return !answer.quit;
        });
        wait_for_stop(stop_signals, applications, drain_timeout, *host);
        console.stop();
    }
    relay.stop();
    applications.stop(quit_wait, quit_settle);
    host->drain();  // delivers the disposals of the calls just ended, with their recordings
    host->retire_driver(driver);  // no disposal may reach a driver being destroyed
    module.destroy(driver);
    vorn::install_host_context(nullptr);
    host.reset();  // delivers what the destruction raised
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        return 2;
    }
    return run(options);
}
