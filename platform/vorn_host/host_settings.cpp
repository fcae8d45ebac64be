#include "platform/vorn_host/host_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "host/xml_config.h"
#include "platform/wav_file.h"

namespace vorn {

namespace {

struct ActionName {
    const char *name;
    IncomingAction action;
};

const ActionName action_names[] = {
    {"none", IncomingAction::none},     {"echo", IncomingAction::echo},
    {"tone", IncomingAction::tone},     {"play", IncomingAction::play},
    {"record", IncomingAction::record}, {"bridge", IncomingAction::bridge},
    {"reject", IncomingAction::reject},
};

// The reasons the driver's refusal knows.
const char *const refusal_reasons[] = {
    "service", "circuit-busy", "forbidden",  "unavailable", "busy",
    "credit",  "decline",      "not-exists", "bad-gateway", "not-acceptable",
};

template <typename Names, typename Name>
std::string list_of(const Names &names, Name name) {
    std::string text;
    for (const auto &entry : names) {
        text += (text.empty() ? "" : ", ") + std::string(name(entry));
    }
    return text;
}

// An empty value is 0.
bool read_delay(XMLConfig &config, const std::string &key, std::chrono::milliseconds longest,
                std::chrono::milliseconds *delay, std::string *error) {
    const std::string text = config.get_value(key);
    const bool digits = text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    const long long value = digits && !text.empty() ? std::stoll(text) : 0;
    if (!digits || value > longest.count()) {
        *error = key + ": '" + text + "' is not a number of milliseconds from 0 to " +
                 std::to_string(longest.count());
        return false;
    }
    *delay = std::chrono::milliseconds(value);
    return true;
}

bool check_folder(const std::string &key, const std::string &folder, std::string *error) {
    struct stat info {};
    const char *why = nullptr;
    if (folder.empty()) {
        why = "a folder is needed to record";
    } else if (stat(folder.c_str(), &info) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        why = "not a directory";
    } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
        why = std::strerror(errno);
    }
    if (why != nullptr) {
        *error = key + ": '" + folder + "': " + why;
    }
    return why == nullptr;
}

}  // namespace

bool read_incoming_settings(XMLConfig &config, IncomingSettings *settings, std::string *error) {
    IncomingSettings read;
    const std::string action = config.get_value("host.incoming.action");
    const auto named = std::find_if(std::begin(action_names), std::end(action_names),
                                    [&](const ActionName &entry) { return action == entry.name; });
    if (named != std::end(action_names)) {
        read.action = named->action;
    } else if (!action.empty()) {
        *error = "host.incoming.action: '" + action + "' is none of " +
                 list_of(action_names, [](const ActionName &entry) { return entry.name; });
        return false;
    }
    if (!read_delay(config, "host.incoming.ring-delay", max_incoming_delay, &read.ring_delay,
                    error) ||
        !read_delay(config, "host.incoming.answer-delay", max_incoming_delay, &read.answer_delay,
                    error)) {
        return false;
    }
    read.file = config.get_value("host.incoming.file");
    read.folder = config.get_value("host.incoming.folder");
    read.reason = config.get_value("host.incoming.reason");

    switch (read.action) {
        case IncomingAction::play: {
            std::vector<int16_t> samples;
            std::string why;
            if (!read_wav(read.file, &samples, &why)) {
                *error =
                    "host.incoming.file: " + (read.file.empty() ? "a file is needed to play" : why);
                return false;
            }
            break;
        }
        case IncomingAction::record:
            if (!check_folder("host.incoming.folder", read.folder, error)) {
                return false;
            }
            break;
        case IncomingAction::reject:
            if (std::find(std::begin(refusal_reasons), std::end(refusal_reasons), read.reason) ==
                std::end(refusal_reasons)) {
                *error = "host.incoming.reason: '" + read.reason + "' is none of " +
                         list_of(refusal_reasons, [](const char *name) { return name; });
                return false;
            }
            break;
        default:
            break;
    }
    *settings = std::move(read);
    return true;
}

bool read_outgoing_settings(XMLConfig &config, OutgoingSettings *settings, std::string *error) {
    const IncomingAction choices[] = {IncomingAction::none, IncomingAction::echo,
                                      IncomingAction::tone, IncomingAction::record};
    const std::string action = config.get_value("host.outgoing.action");
    OutgoingSettings read;
    const auto named = std::find_if(
        std::begin(action_names), std::end(action_names), [&](const ActionName &entry) {
            return action == entry.name && std::find(std::begin(choices), std::end(choices),
                                                     entry.action) != std::end(choices);
        });
    if (named != std::end(action_names)) {
        read.action = named->action;
    } else if (!action.empty()) {
        *error = "host.outgoing.action: '" + action + "' is none of none, echo, tone, record";
        return false;
    }
    read.folder = config.get_value("host.outgoing.folder");
    if (read.action == IncomingAction::record &&
        !check_folder("host.outgoing.folder", read.folder, error)) {
        return false;
    }
    *settings = std::move(read);
    return true;
}

bool read_drain_timeout(XMLConfig &config, std::chrono::milliseconds *timeout, std::string *error) {
    if (config.get_value("host.drain-timeout").empty()) {
        *timeout = default_drain_timeout;
        return true;
    }
    return read_delay(config, "host.drain-timeout", max_drain_timeout, timeout, error);
}

}  // namespace vorn
