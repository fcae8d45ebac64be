/*
 * Turns the host section of the configuration into checked settings. Each reader fills a local or
 * checks its value first and stores the result at the end, so a failure leaves the caller's
 * settings untouched and sets a message naming the key. Files and folders that an action needs are
 * tested while reading, so a bad path shows up at loading and not during a call. Incoming,
 * outgoing and service actions share one name table, and the latter two accept only a part of it.
 */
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

// Used in both directions: the readers look up an action by its name, and action_name finds the
// name for an action. A new action needs an entry here to be configurable.
const ActionName action_names[] = {
    {"none", IncomingAction::none},     {"echo", IncomingAction::echo},
    {"tone", IncomingAction::tone},     {"play", IncomingAction::play},
    {"record", IncomingAction::record}, {"bridge", IncomingAction::bridge},
    {"reject", IncomingAction::reject}, {"dial-plan", IncomingAction::dial_plan},
};

// What a service number may run.
const IncomingAction service_actions[] = {IncomingAction::echo, IncomingAction::tone,
                                          IncomingAction::play, IncomingAction::record};

// The reasons the driver's refusal knows.
const char *const refusal_reasons[] = {
    "service", "circuit-busy", "forbidden",  "unavailable", "busy",
    "credit",  "decline",      "not-exists", "bad-gateway", "not-acceptable",
};

// `name` turns an entry into its text, so one function can join structs, enum values and plain
// strings, as in "echo, tone, play, record".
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
    // The limit of nine characters keeps std::stoll within range, so it cannot throw. It counts
    // characters, not size: "0000000005" is refused although it means 5. A sign, a space or a
    // decimal point is refused as well, and `delay` is then left unchanged.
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

// The tests run from the general to the particular and the first failure supplies the reason.
// Creating a file in a folder takes both write and search permission, hence W_OK with X_OK.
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

// What an action needs: a file it can play, a folder it can write. `prefix` names the keys.
bool check_needs(IncomingAction action, const std::string &prefix, const std::string &file,
                 const std::string &folder, std::string *error) {
    // The whole file is decoded and the samples are discarded; the point is to learn now whether
    // it can be played. Without a file name, the message says that one is needed in place of
    // read_wav's reason.
    if (action == IncomingAction::play) {
        std::vector<int16_t> samples;
        std::string why;
        if (!read_wav(file, &samples, &why)) {
            *error = prefix + "file: " + (file.empty() ? "a file is needed to play" : why);
            return false;
        }
    }
    // The folder is looked at only for record; other actions pass even when a folder is given that
    // does not exist.
    return action != IncomingAction::record || check_folder(prefix + "folder", folder, error);
}

// Items are read by index from 0 until one has no number. An item with an empty number therefore
// ends the list, and the items after it are not read.
bool read_services(XMLConfig &config, std::vector<Service> *services, std::string *error) {
    for (int n = 0;; ++n) {
        const std::string prefix = "host.services.item[" + std::to_string(n) + "].";
        Service service;
        service.number = config.get_value(prefix + "number");
        if (service.number.empty()) {
            return true;
        }
        // Only the exact text "false" disables an item. It is skipped before the checks, so it may
        // have a bad action or repeat another item's number, but it still needs a number of its
        // own to keep the list going.
        if (config.get_value(prefix + "enabled") == "false") {
            continue;
        }
        const std::string action = config.get_value(prefix + "action");
        const auto named =
            std::find_if(std::begin(action_names), std::end(action_names),
                         [&](const ActionName &entry) { return action == entry.name; });
        // Two tests in this order: the name must be in the table, and its action must be one a
        // service may run. "bridge" passes the first and fails the second. The first also protects
        // the second from dereferencing the end pointer.
        if (named == std::end(action_names) ||
            std::find(std::begin(service_actions), std::end(service_actions), named->action) ==
                std::end(service_actions)) {
            *error =
                prefix + "action: '" + action + "' is none of " +
                list_of(service_actions, [](IncomingAction entry) { return action_name(entry); });
            return false;
        }
        service.action = named->action;
        if (!plain_user_name(service.number)) {
            *error = prefix + "number: '" + service.number + "' is no plain user name";
            return false;
        }
        // Compares with the services kept so far, so that IncomingSettings::service can have just
        // one match for a number.
        if (std::any_of(services->begin(), services->end(),
                        [&](const Service &other) { return other.number == service.number; })) {
            *error = prefix + "number: '" + service.number + "' comes twice";
            return false;
        }
        service.file = config.get_value(prefix + "file");
        service.folder = config.get_value(prefix + "folder");
        if (!check_needs(service.action, prefix, service.file, service.folder, error)) {
            return false;
        }
        services->push_back(std::move(service));
    }
}

}  // namespace

// The ranges are spelled out, so the result does not depend on the locale and bytes outside ASCII
// are refused. "1001" and "a.b" pass; an empty name, "a b", "a@b" and "%41" do not.
bool plain_user_name(std::string_view user) {
    return !user.empty() && std::all_of(user.begin(), user.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_.!~*'()+").find(c) != std::string_view::npos;
    });
}

// The pointer refers to a string literal, so it stays valid; an action without an entry gives an
// empty string, not null.
const char *action_name(IncomingAction action) {
    for (const ActionName &entry : action_names) {
        if (entry.action == action) {
            return entry.name;
        }
    }
    return "";
}

// Numbers are compared as text, so "0600" does not find "600". The pointer leads into `services`
// and is valid only while that vector is neither changed nor destroyed.
const Service *IncomingSettings::service(const std::string &number) const {
    const auto found = std::find_if(services.begin(), services.end(),
                                    [&](const Service &entry) { return entry.number == number; });
    return found == services.end() ? nullptr : &*found;
}

bool read_incoming_settings(XMLConfig &config, IncomingSettings *settings, std::string *error) {
    IncomingSettings read;
    const std::string action = config.get_value("host.incoming.action");
    const auto named = std::find_if(std::begin(action_names), std::end(action_names),
                                    [&](const ActionName &entry) { return action == entry.name; });
    // An empty or absent action is accepted and keeps the default that IncomingSettings starts
    // with.
    if (named != std::end(action_names)) {
        read.action = named->action;
    } else if (!action.empty()) {
        *error = "host.incoming.action: '" + action + "' is none of " +
                 list_of(action_names, [](const ActionName &entry) { return entry.name; });
        return false;
    }
    // The second delay is read only if the first was valid, so `error` keeps the first problem.
    if (!read_delay(config, "host.incoming.ring-delay", max_incoming_delay, &read.ring_delay,
                    error) ||
        !read_delay(config, "host.incoming.answer-delay", max_incoming_delay, &read.answer_delay,
                    error)) {
        return false;
    }
    read.file = config.get_value("host.incoming.file");
    read.folder = config.get_value("host.incoming.folder");
    read.reason = config.get_value("host.incoming.reason");

    if (!check_needs(read.action, "host.incoming.", read.file, read.folder, error)) {
        return false;
    }
    // The reason matters only for reject, and there it is required: an empty one is not in the
    // list and is refused. With other actions it is stored unchecked.
    if (read.action == IncomingAction::reject &&
        std::find(std::begin(refusal_reasons), std::end(refusal_reasons), read.reason) ==
            std::end(refusal_reasons)) {
        *error = "host.incoming.reason: '" + read.reason + "' is none of " +
                 list_of(refusal_reasons, [](const char *name) { return name; });
        return false;
    }
    if (!read_services(config, &read.services, error)) {
        return false;
    }
    // Only the exact text "true" turns the relay on; "1", "yes" or an absent key leaves it off.
    read.chat_relay = config.get_value("host.chat.relay") == "true";
    *settings = std::move(read);
    return true;
}

bool read_outgoing_settings(XMLConfig &config, OutgoingSettings *settings, std::string *error) {
    // The error message below spells out these same names by hand, so the two must be changed
    // together.
    const IncomingAction choices[] = {IncomingAction::none, IncomingAction::echo,
                                      IncomingAction::tone, IncomingAction::record};
    const std::string action = config.get_value("host.outgoing.action");
    OutgoingSettings read;
    // Name and permission are tested in one search, so a known action that is not allowed here,
    // such as "play", gets the same error as an unknown word.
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
    // Tested before read_delay, which would turn an empty value into 0. This way an absent key
    // gives the default, while an explicit "0" gives a timeout of zero.
    if (config.get_value("host.drain-timeout").empty()) {
        *timeout = default_drain_timeout;
        return true;
    }
    return read_delay(config, "host.drain-timeout", max_drain_timeout, timeout, error);
}

}  // namespace vorn
