// Reading regular files.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorn {

// A regular file open for reading, closed with the object.
class RegularFile {
  public:
    // When it cannot be opened, is_open() is false and `error` holds the reason (the system's
    // error text, "is a directory" or "not a regular file").
    RegularFile(const std::string &path, std::string *error);
    ~RegularFile();
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;

    bool is_open() const { return fd >= 0; }
    size_t size() const { return size_; }
    // Up to `capacity` bytes: their count, 0 at the end, -1 with the reason in `error`.
    ssize_t read(char *buffer, size_t capacity, std::string *error);

  private:
    int fd = -1;
    size_t size_ = 0;
};

// False with the reason (as for RegularFile) when it cannot.
bool read_whole_file(const std::string &path, std::string *content, std::string *error);

}  // namespace vorn
