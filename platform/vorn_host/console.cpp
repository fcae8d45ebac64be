/*
 * Parses a console line in one pass, with a single position that only moves forward. The first
 * word becomes the operation, then each round of the loop reads one key and its value until the
 * line ends. The first error ends the parse.
 */
#include "platform/vorn_host/console.h"

namespace vorn {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

ConsoleLine parse_console_line(const std::string &line) {
    ConsoleLine parsed;
    size_t at = 0;
    const auto skip_spaces = [&] {
        while (at < line.size() && is_space(line[at])) {
            ++at;
        }
    };
    // Drops the pairs read so far, but `operation` may stay filled, so a caller must look at
    // `error` before using the result.
    const auto fail = [&](std::string why) {
        parsed.error = std::move(why);
        parsed.arguments.clear();
        return parsed;
    };

    skip_spaces();
    if (at == line.size()) {
        parsed.blank = true;
        return parsed;
    }
    while (at < line.size() && !is_space(line[at])) {
        parsed.operation += line[at++];
    }
    if (parsed.operation.find_first_of("=\"") != std::string::npos) {
        return fail("the line must start with an operation name");
    }

    while (true) {
        skip_spaces();
        if (at == line.size()) {
            return parsed;
        }
        // Kept for the messages, which count columns from 1: in "dial now" the second word starts
        // at index 5 and is reported at column 6.
        const size_t word = at;
        std::string key;
        while (at < line.size() && line[at] != '=' && !is_space(line[at])) {
            if (line[at] == '"') {
                return fail("unexpected quote in key at column " + std::to_string(at + 1));
            }
            key += line[at++];
        }
        if (at == line.size() || line[at] != '=') {
            return fail("expected key=value at column " + std::to_string(word + 1));
        }
        if (key.empty()) {
            return fail("empty key at column " + std::to_string(word + 1));
        }
        ++at;  // the '='
        std::string value;
        // A quote counts as an opening one only directly after the '='. Quoting is what lets a
        // value contain spaces; an empty value may be written as key="" or as key= alone.
        if (at < line.size() && line[at] == '"') {
            const size_t quote = at++;
            bool closed = false;
            while (at < line.size()) {
                const char c = line[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The escaped character is taken here, so \" does not end the value. A backslash
                // in an unquoted value is an ordinary character.
                if (c == '\\') {
                    if (at == line.size() || (line[at] != '"' && line[at] != '\\')) {
                        return fail("bad escape in the value of '" + key +
                                    "' (only \\\" and \\\\)");
                    }
                    value += line[at++];
                } else {
                    value += c;
                }
            }
            if (!closed) {
                return fail("unterminated quote at column " + std::to_string(quote + 1));
            }
            if (at < line.size() && !is_space(line[at])) {
                return fail("text after the closing quote of '" + key + "'");
            }
        } else {
            while (at < line.size() && !is_space(line[at])) {
                if (line[at] == '"') {
                    return fail("quote inside the unquoted value of '" + key + "'");
                }
                value += line[at++];
            }
        }
        parsed.arguments[key] = std::move(value);
    }
}

}  // namespace vorn
