// A file with the given text under /tmp, removed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

class TempFile {
  public:
    explicit TempFile(const std::string &text, const std::string &suffix = "") {
        std::string pattern = "/tmp/vorn-test-XXXXXX" + suffix;
        const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
        if (fd >= 0) {
            close(fd);
        }
        path = pattern;
        std::ofstream(path, std::ios::binary) << text;
    }
    ~TempFile() { std::remove(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    std::string path;
};
