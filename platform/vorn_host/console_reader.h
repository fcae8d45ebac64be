// Reads standard input line by line on a thread of its own and hands each line over. The end
// of the input ends the reading, not the program; stop() ends it at any time.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace vorn {

class ConsoleReader {
  public:
    // A line longer than this is handed over cut, with `too_long` set.
    static constexpr size_t max_line = 1 << 20;

    // Returns false to end the reading.
    using LineHandler = std::function<bool(const std::string &line, bool too_long)>;

    ConsoleReader(int fd, LineHandler on_line);
    ~ConsoleReader();  // stops
    ConsoleReader(const ConsoleReader &) = delete;
    ConsoleReader &operator=(const ConsoleReader &) = delete;

    // Waits for the line being handled, if any, then ends the thread.
    void stop();

  private:
    void run();

    int fd;
    LineHandler on_line;
    int wake[2] = {-1, -1};  // a pipe: writing to it stops the thread
    std::thread thread;
};

}  // namespace vorn
