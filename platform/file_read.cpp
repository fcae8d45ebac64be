/*
 * Opens a path only if it names a regular file and reads it in chunks; a failed system call comes
 * back as text through `error`.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn {

RegularFile::RegularFile(const std::string &path, std::string *error) {
    const int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (opened < 0 || fstat(opened, &info) != 0) {
        *error = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file";
    } else {
        // Set only on success, so is_open() stays false otherwise and the code below closes the
        // descriptor.
        fd = opened;
        size_ = static_cast<size_t>(info.st_size);
        return;
    }
    if (opened >= 0) {
        close(opened);
    }
}

RegularFile::~RegularFile() {
    if (fd >= 0) {
        close(fd);
    }
}

ssize_t RegularFile::read(char *buffer, size_t capacity, std::string *error) {
    while (true) {
        const ssize_t n = ::read(fd, buffer, capacity);
        // A read interrupted by a signal before it got data is repeated; a short count is returned
        // as it is.
        if (n >= 0 || errno != EINTR) {
            if (n < 0) {
                *error = std::strerror(errno);
            }
            return n;
        }
    }
}

bool read_whole_file(const std::string &path, std::string *content, std::string *error) {
    RegularFile file(path, error);
    if (!file.is_open()) {
        return false;
    }
    content->clear();
    // The size is only a hint, since the loop runs until read returns 0. For 150000 bytes it can
    // append 65536, 65536 and 18928.
    content->reserve(file.size());
    char chunk[65536];
    while (true) {
        const ssize_t n = file.read(chunk, sizeof chunk, error);
        if (n <= 0) {
            return n == 0;
        }
        content->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace vorn
