/*
 * A thread waits in `poll` for input or for a byte in the wake pipe, collects input until a line
 * feed and calls the handler on that same thread. A handler that returns false, the end of the
 * input, a read error or `stop` ends the loop.
 */
#include "platform/vorn_host/console_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

ConsoleReader::ConsoleReader(int fd, LineHandler on_line) : fd(fd), on_line(std::move(on_line)) {
    if (pipe2(wake, O_CLOEXEC) != 0) {
        wake[0] = wake[1] = -1;
    }
    // Started last, because `run` reads the pipe ends set above.
    thread = std::thread([this] { run(); });
}

ConsoleReader::~ConsoleReader() {
    stop();
    for (int end : wake) {
        if (end >= 0) {
            close(end);
        }
    }
}

void ConsoleReader::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop. The handler
    // must not call this: it runs on the thread being joined.
    if (!thread.joinable()) {
        return;
    }
    if (wake[1] >= 0) {
        const char byte = 0;
        while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    thread.join();
}

void ConsoleReader::run() {
    std::string pending;
    bool discarding = false;  // inside a line that was too long, until its end
    char chunk[4096];
    while (true) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(watched, wake[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Checked before reading, so input that is already waiting is not handled after a stop.
        // Without a pipe this entry is not polled and stays 0.
        if (watched[1].revents != 0) {
            return;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            if (!pending.empty() && !discarding) {
                on_line(pending, false);  // a last line without its line feed
            }
            return;  // end of input: the program goes on without a console
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                if (!discarding && !on_line(pending, false)) {
                    return;
                }
                pending.clear();
                discarding = false;
            } else if (!discarding) {
                pending += c;
                // A line of exactly `max_line` bytes is still handed over whole. One byte more and
                // the handler gets its first 80 bytes, once, while the rest is skipped up to the
                // line feed.
                if (pending.size() > max_line) {
                    if (!on_line(pending.substr(0, 80), true)) {
                        return;
                    }
                    pending.clear();
                    discarding = true;
                }
            }
        }
    }
}

}  // namespace vorn
