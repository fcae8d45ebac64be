#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn {

bool read_whole_file(const std::string &path, std::string *content, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file";
        close(fd);
        return false;
    }
    content->clear();
    content->reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *error = std::strerror(errno);
            close(fd);
            return false;
        }
        content->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace vorn
