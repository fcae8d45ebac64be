/*
 * Prepares the built-in configuration on disk: folders first, then the demo agents' passwords,
 * then the XML that contains them. Stored passwords are reused, and new ones are drawn just for
 * agents that have none, so the agents keep their credentials across starts. Both files are
 * replaced by a rename, and the password file goes first, so the configuration does not carry a
 * password that failed to be stored.
 */
#include "platform/vorn_host/default_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/file_read.h"

namespace vorn {

namespace {

// With 62 possible characters, 20 of them give about 119 bits.
constexpr size_t password_length = 20;

// Quotes are left alone, so the result suits element text but not an attribute value.
std::string xml_text(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool draw_password(std::string *password, std::string *error) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The 1 taken off is the terminating NUL, which leaves 62 characters.
    constexpr unsigned alphabet_size = sizeof alphabet - 1;
    FILE *random = std::fopen("/dev/urandom", "rb");
    if (random == nullptr) {
        *error = std::string("/dev/urandom: ") + std::strerror(errno);
        return false;
    }
    password->clear();
    // 256 % 62 is 8, so bytes 0 to 247 are used and 248 to 255 are thrown away and drawn again;
    // the loop may therefore read more than 20 bytes. Byte 62 gives 'A' and byte 247 gives '9'
    // (index 61).
    while (password->size() < password_length) {
        // Kept as an int so that EOF stays distinct from byte 255.
        const int byte = std::fgetc(random);
        if (byte == EOF) {
            std::fclose(random);
            *error = "/dev/urandom: cannot be read";
            return false;
        }
        // Bytes beyond the last whole multiple of the alphabet would favour its first letters.
        if (static_cast<unsigned>(byte) < 256 - 256 % alphabet_size) {
            *password += alphabet[static_cast<unsigned>(byte) % alphabet_size];
        }
    }
    std::fclose(random);
    return true;
}

// Writes the file readable by its owner only, through a temporary file in the same folder so
// that a reader never sees it half written.
bool write_private_file(const std::string &path, const std::string &text, std::string *error) {
    // mkstemp overwrites the six X's in place, so it needs a string of its own that can be
    // modified; the rename and the unlink below then use the resulting name.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());  // mode 0600
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    bool written = true;
    // A write may take only part of the text, so the loop continues from `done`. An interrupted
    // call is repeated, while any other error or a count of 0 ends the loop as a failure.
    for (size_t done = 0; done < text.size() && written;) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // close() may change errno, so the reason for a failed write is saved before it.
    const int saved = errno;
    // The order matters: close() runs first so the descriptor is released even after a failed
    // write, and the rename is reached only when both the write and the close succeeded. On
    // failure the old file at `path` stays as it was.
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The password file: one "name password" pair a line.
std::map<std::string, std::string> parse_passwords(const std::string &text) {
    // Extraction splits on any white space, so neither a name nor a password may contain some. A
    // last name without a password is dropped, and a repeated name keeps its last password.
    std::map<std::string, std::string> passwords;
    std::istringstream lines(text);
    std::string name, password;
    while (lines >> name >> password) {
        passwords[name] = password;
    }
    return passwords;
}

}  // namespace

const std::vector<std::string> &demo_agent_names() {
    static const std::vector<std::string> names{"1001", "1002"};
    return names;
}

// Only the paths under `var_dir`, the names and the passwords vary, and each passes through
// xml_text. The keys under host must stay in step with those read_incoming_settings reads.
std::string default_config_text(const std::string &var_dir,
                                const std::vector<std::pair<std::string, std::string>> &agents) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- Written by vorn-host from its built-in default configuration at each start. -->\n"
        "<config>\n"
        "\t<sip>\n"
        "\t\t<port>5060</port>\n"
        "\t\t<agent-name>vorn-host</agent-name>\n"
        "\t\t<realm>vorn-host</realm>\n"
        "\t\t<nonce-lifetime>300</nonce-lifetime>\n"
        "\t\t<dont-use-101>true</dont-use-101>\n"
        "\t\t<rtp>\n"
        "\t\t\t<payloads>\n"
        "\t\t\t\t<item><name>PCMU</name><rate>8000</rate><enabled>true</enabled></item>\n"
        "\t\t\t\t<item><name>PCMA</name><rate>8000</rate><enabled>true</enabled></item>\n"
        "\t\t\t\t<item><name>SPEEX</name><rate>16000</rate><enabled>true</enabled></item>\n"
        "\t\t\t</payloads>\n"
        "\t\t</rtp>\n"
        "\t</sip>\n"
        "\t<registry>\n"
        "\t\t<file>" +
        xml_text(var_dir + "/registry.xml") +
        "</file>\n"
        "\t</registry>\n"
        "\t<agents>\n";
    for (const auto &[name, password] : agents) {
        text +=
            "\t\t<item>\n"
            "\t\t\t<enabled>true</enabled>\n"
            "\t\t\t<username>" +
            xml_text(name) +
            "</username>\n"
            "\t\t\t<password>" +
            xml_text(password) +
            "</password>\n"
            "\t\t\t<auth-mode>register</auth-mode>\n"
            "\t\t\t<link-mode>user</link-mode>\n"
            "\t\t\t<max-calls>2</max-calls>\n"
            "\t\t</item>\n";
    }
    text +=
        "\t</agents>\n"
        "\t<host>\n"
        "\t\t<incoming>\n"
        "\t\t\t<action>dial-plan</action>\n"
        "\t\t</incoming>\n"
        "\t\t<services>\n"
        "\t\t\t<item><number>600</number><action>echo</action></item>\n"
        "\t\t\t<item><number>601</number><action>tone</action></item>\n"
        "\t\t\t<item><number>603</number><action>record</action><folder>" +
        xml_text(var_dir + "/recordings") +
        "</folder></item>\n"
        "\t\t</services>\n"
        "\t\t<chat><relay>true</relay></chat>\n"
        "\t</host>\n"
        "</config>\n";
    return text;
}

bool prepare_default_config(const std::string &base, DefaultConfig *prepared, std::string *error) {
    const std::string var_dir = base + "/var";
    // An existing folder counts as success, so later starts get past this point; its mode is then
    // left as it is.
    if (mkdir(var_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = var_dir + ": " + std::strerror(errno);
        return false;
    }
    // Must exist before the configuration is used: read_incoming_settings refuses a record service
    // whose folder is missing or not writable.
    const std::string recordings = var_dir + "/recordings";  // the recording service's
    if (mkdir(recordings.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = recordings + ": " + std::strerror(errno);
        return false;
    }
    prepared->password_path = var_dir + "/demo-passwords";
    prepared->config_path = var_dir + "/default-config.xml";

    std::string stored_text, unused;
    // A failed read is no error here, whatever its cause: the reason is dropped and the password
    // file is written anew.
    const bool stored = read_whole_file(prepared->password_path, &stored_text, &unused);
    std::map<std::string, std::string> stored_passwords = parse_passwords(stored_text);

    std::vector<std::pair<std::string, std::string>> agents;
    bool drawn = !stored;
    for (const std::string &name : demo_agent_names()) {
        // The lookup gives an empty string for a name that is not stored, which leads to a draw.
        // If the file holds only 1001, that agent keeps its password, 1002 gets a new one and both
        // are written back.
        std::string password = stored_passwords[name];
        if (password.empty()) {
            if (!draw_password(&password, error)) {
                return false;
            }
            drawn = true;
        }
        agents.emplace_back(name, password);
    }
    // The file is rewritten only when something was drawn, and then names other than the demo
    // agents' disappear from it. Otherwise just its mode is set again, in case it was loosened
    // since.
    if (drawn) {
        std::string text;
        for (const auto &[name, password] : agents) {
            text += name + " " + password + "\n";
        }
        if (!write_private_file(prepared->password_path, text, error)) {
            return false;
        }
    } else if (chmod(prepared->password_path.c_str(), 0600) != 0) {
        *error = prepared->password_path + ": " + std::strerror(errno);
        return false;
    }
    // Rewritten on every call, so edits made to this file by hand are lost, while a password
    // changed in the password file is carried over.
    return write_private_file(prepared->config_path, default_config_text(var_dir, agents), error);
}

}  // namespace vorn
