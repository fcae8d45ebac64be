/*
 * Checks a configuration without starting the host: it prints what the settings amount to and
 * returns 0 if nothing is wrong, 1 otherwise. check_config first makes sure that the file can be
 * read, then reports agents, payloads and incoming settings from the loaded values. A second pass
 * over the XML tree compares element paths with `known_keys` to find keys that are not in that
 * list. Most faults only clear `fine`, so one run shows as many of them as it can; an unreadable
 * file ends it at once.
 */
#include "platform/vorn_host/config_check.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "host/xml_config.h"
#include "platform/vorn_host/host_settings.h"
#include "platform/xml_index.h"

namespace vorn {

namespace {

// Every key the driver and the host read, with "item" for each element of a list. The
// driver's keys follow its configuration reading (driver/config.cpp, the agents' and the
// payloads' readers, the trace and the registry dump); examples/sip.xml holds each of them.
const char *const known_keys[] = {
    "sip.port",
    "sip.ip",
    "sip.agent-name",
    "sip.learn-port",
    "sip.use-rport",
    "sip.dont-use-101",
    "sip.realm",
    "sip.nonce-lifetime",
    "sip.rtp.payloads.item.name",
    "sip.rtp.payloads.item.rate",
    "sip.rtp.payloads.item.enabled",
    "sip.rtp.scheduling-mode",
    "sip.rtp.adaptive-jitter-compensation",
    "sip.rtp.jitter-compensation",
    "sip.rtp.time-jump-limit",
    "trace.enabled",
    "trace.file",
    "trace.level",
    "registry.file",
    "registry.write-interval",
    "agents.item.enabled",
    "agents.item.username",
    "agents.item.authuser",
    "agents.item.password",
    "agents.item.auth-mode",
    "agents.item.link-mode",
    "agents.item.ip",
    "agents.item.port",
    "agents.item.max-calls",
    "agents.item.dtmf-mode",
    "agents.item.dtmf-duration",
    "agents.item.packet-size",
    "host.incoming.action",
    "host.incoming.ring-delay",
    "host.incoming.answer-delay",
    "host.incoming.file",
    "host.incoming.folder",
    "host.incoming.reason",
    "host.drain-timeout",
    "host.outgoing.action",
    "host.outgoing.folder",
    "host.services.item.number",
    "host.services.item.action",
    "host.services.item.file",
    "host.services.item.folder",
    "host.services.item.enabled",
    "host.chat.relay",
};

// `parent` is an element that only leads to known keys, so the search goes on below it.
enum class KeyKind { unknown, parent, known };

// An exact match wins at once; a prefix counts only when a dot follows it. So "sip.port" is known,
// "sip.rtp" is a parent because of "sip.rtp.payloads.item.name", and "sip.r" is unknown although
// "sip.realm" begins with it.
KeyKind kind_of(const std::string &key) {
    KeyKind kind = KeyKind::unknown;
    for (const char *known : known_keys) {
        const std::string_view text(known);
        if (text == key) {
            return KeyKind::known;
        }
        if (text.size() > key.size() && text.substr(0, key.size()) == key &&
            text[key.size()] == '.') {
            kind = KeyKind::parent;
        }
    }
    return kind;
}

// Lets unique_ptr free the libxml2 tree on every return; the nodes belong to the document and must
// not be used after it.
struct DocumentFree {
    void operator()(xmlDoc *document) const { xmlFreeDoc(document); }
};

// The elements below `node` whose keys nobody reads, each reported once with its line; an
// unknown element's children are not looked at.
void find_unknown(xmlNode *node, const std::string &prefix, std::vector<std::string> *unknown) {
    for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        // The root's own name is left out, since the walk starts with an empty prefix: `port`
        // inside `sip` below the root becomes "sip.port". List elements carry no index here,
        // unlike the "item[0]" of the config look-ups.
        const std::string key =
            prefix + (prefix.empty() ? "" : ".") + reinterpret_cast<const char *>(child->name);
        switch (kind_of(key)) {
            case KeyKind::unknown:
                unknown->push_back(key + " (line " + std::to_string(xmlGetLineNo(child)) + ")");
                break;
            case KeyKind::parent:
                find_unknown(child, key, unknown);
                break;
            case KeyKind::known:
                break;
        }
    }
}

// The keys of the file that nobody reads. The file has been read once already, so a fault
// here is only reported, not explained.
bool unknown_keys(const std::string &path, std::vector<std::string> *unknown) {
    // No network, no entity substitution, no external subset: element names are all it needs.
    const std::unique_ptr<xmlDoc, DocumentFree> document(xmlReadFile(
        path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode *root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    // Covers both a document that does not parse and one without a root element.
    if (root == nullptr) {
        return false;
    }
    find_unknown(root, "", unknown);
    return true;
}

std::string lower(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string or_default(const std::string &value, const char *fallback) {
    return value.empty() ? fallback : value;
}

void report_agents(XMLConfig &config, FILE *out) {
    std::fprintf(out, "agents:\n");
    int shown = 0;
    for (int n = 0;; ++n) {
        const std::string prefix = "agents.item[" + std::to_string(n) + "].";
        const std::string enabled = config.get_value(prefix + "enabled");
        // Only a missing or empty `enabled` ends the list. An agent with "false" is passed over
        // and the ones after it are still shown.
        if (enabled.empty()) {
            break;  // the driver's list ends here too
        }
        if (enabled != "true") {
            continue;
        }
        ++shown;
        const std::string ip = config.get_value(prefix + "ip");
        // Tells only whether a password is set, never the password itself, so the report can be
        // shown around.
        std::fprintf(
            out, "  %s: auth-mode %s, link-mode %s, %s%s%s\n",
            config.get_value(prefix + "username").c_str(),
            or_default(config.get_value(prefix + "auth-mode"), "(none)").c_str(),
            or_default(config.get_value(prefix + "link-mode"), "(none)").c_str(),
            config.get_value(prefix + "password").empty() ? "no password" : "with a password",
            ip.empty() ? "" : ", at ", ip.c_str());
    }
    if (shown == 0) {
        std::fprintf(out, "  (none)\n");
    }
}

// False when an enabled payload has no plug-in, which stops the driver from starting.
bool report_payloads(XMLConfig &config, const std::string &base, FILE *out) {
    std::fprintf(out, "payloads:\n");
    bool fine = true;
    for (int n = 0;; ++n) {
        const std::string prefix = "sip.rtp.payloads.item[" + std::to_string(n) + "].";
        const std::string name = config.get_value(prefix + "name");
        if (name.empty()) {
            break;
        }
        if (config.get_value(prefix + "enabled") != "true") {
            continue;
        }
        // The file name is the payload's name in lower case: "PCMU" is looked for as
        // libexec/codecs/pcmu.so below `base`. Only read access is tested; the plug-in is not
        // loaded.
        const std::string plugin = base + "/libexec/codecs/" + lower(name) + ".so";
        const bool found = access(plugin.c_str(), R_OK) == 0;
        // The loop goes on after a missing plug-in, so that each one is reported in the same run.
        fine = fine && found;
        // The temporary string behind c_str() lives until the whole fprintf call is over, so the
        // pointer is still valid when it is printed.
        std::fprintf(out, "  %s/%s%s\n", name.c_str(), config.get_value(prefix + "rate").c_str(),
                     found ? "" : (" (no plug-in at " + plugin + ")").c_str());
    }
    return fine;
}

void report_dial_plan(const IncomingSettings &settings, FILE *out) {
    std::fprintf(out, "incoming calls: %s\n", action_name(settings.action));
    if (settings.action == IncomingAction::dial_plan) {
        std::fprintf(out, "dial plan:\n");
        for (const Service &service : settings.services) {
            // The "" operand makes this expression a temporary string, which the const reference
            // keeps alive for the rest of the loop body. Only play and record have something to
            // show here.
            const std::string &what = service.action == IncomingAction::play     ? service.file
                                      : service.action == IncomingAction::record ? service.folder
                                                                                 : "";
            std::fprintf(out, "  %s: %s%s%s\n", service.number.c_str(), action_name(service.action),
                         what.empty() ? "" : " ", what.c_str());
        }
        std::fprintf(out,
                     "  the name of an agent: bridged to it\n"
                     "  anything else: refused with not-exists\n");
    }
    std::fprintf(out, "chat relay: %s\n", settings.chat_relay ? "on" : "off");
}

}  // namespace

int check_config(const std::string &path, const std::string &base, FILE *out) {
    std::string error;
    // Loaded here for its error text and the null it gives on failure; the values below are read
    // through `config`.
    if (XMLConfigIndex::load(path, &error) == nullptr) {
        std::fprintf(out, "error: Cannot read configuration '%s': %s\n", path.c_str(),
                     error.c_str());
        return 1;
    }
    XMLConfig config;
    config.load(path);
    std::fprintf(out, "configuration: %s\n", path.c_str());
    // An absent value is shown as the default: without "sip.port" the line reads "port: 5060".
    std::fprintf(out, "port: %s\n", or_default(config.get_value("sip.port"), "5060").c_str());
    std::fprintf(out, "address: %s\n", or_default(config.get_value("sip.ip"), "auto").c_str());
    report_agents(config, out);
    bool fine = report_payloads(config, base, out);

    IncomingSettings settings;
    std::chrono::milliseconds drain_timeout{};
    // The second reader runs only if the first succeeded, so `error` holds the message of the one
    // that failed. The drain timeout is checked but not printed.
    if (read_incoming_settings(config, &settings, &error) &&
        read_drain_timeout(config, &drain_timeout, &error)) {
        report_dial_plan(settings, out);
    } else {
        std::fprintf(out, "error: %s\n", error.c_str());
        fine = false;
    }

    std::vector<std::string> unknown;
    // Run even when the settings above were faulty, so that a misspelt key that may explain the
    // fault is listed too.
    if (!unknown_keys(path, &unknown)) {
        std::fprintf(out, "error: Cannot read the keys of '%s'\n", path.c_str());
        return 1;
    }
    for (const std::string &key : unknown) {
        std::fprintf(out, "unknown key: %s\n", key.c_str());
    }
    std::fprintf(out, "%s\n", fine && unknown.empty() ? "fine" : "not fine");
    // Unknown keys alone are enough for a result of 1, even when all the values that were read are
    // in order.
    return fine && unknown.empty() ? 0 : 1;
}

}  // namespace vorn
