// The dump's temporary file and its rename.
#include "registrar/dump_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The dump is written to "<dump>.XXXXXX" first: mkostemp replaces the six X with letters and
// digits.
const char temporary_suffix[] = ".XXXXXX";
// Has to equal the number of X in the suffix above, or is_temporary_of would no longer recognise
// the temporaries.
const size_t temporary_random = 6;
const size_t buffer_size = 256 * 1024;

// write may take only part of the text or be interrupted by a signal, so it is repeated from where
// it stopped until everything is out.
bool write_all(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

DumpFile::DumpFile(const std::string &path) : path(path) {
    if (path.empty()) {
        return;
    }
    temporary = path + temporary_suffix;
    // mkostemp puts the chosen name into `temporary` in place, and the rename and the unlink rely
    // on it.
    fd = mkostemp(temporary.data(), O_CLOEXEC);
    created = fd >= 0;
    buffer.reserve(buffer_size);
}

DumpFile::~DumpFile() {
    if (fd >= 0) {
        close(fd);
    }
    // Tests `created` rather than `fd`, which commit() has already reset when its close or rename
    // fails.
    if (created && !committed) {
        unlink(temporary.c_str());
    }
}

void DumpFile::append(std::string_view text) {
    if (!ok()) {
        return;
    }
    // Flushing first keeps the pieces in order. With 200000 bytes held, a text of 100000 would
    // pass the 262144 limit, so the buffer is written out and the text then starts a new one.
    if (buffer.size() + text.size() > buffer_size && !flush()) {
        return;
    }
    // The buffer is empty by now, so a text this large can go straight to the file.
    if (text.size() >= buffer_size) {
        failed = !write_all(fd, text);
        return;
    }
    buffer += text;
}

bool DumpFile::flush() {
    failed = failed || !write_all(fd, buffer);
    buffer.clear();
    return !failed;
}

bool DumpFile::commit() {
    if (!ok() || !flush()) {
        return false;
    }
    // close can report a write error that write did not, so its result decides whether the old
    // dump is replaced. Resetting `fd` keeps the destructor from closing it twice.
    const bool closed = close(fd) == 0;
    fd = -1;
    if (!closed || rename(temporary.c_str(), path.c_str()) != 0) {
        return false;
    }
    committed = true;
    return true;
}

bool is_temporary_of(const std::string &name, const std::string &dump_name) {
    const size_t prefix = dump_name.size() + 1;
    // For "registry.xml" the length must be 12 + 1 + 6 = 19, as in "registry.xml.a1B2c3". Checking
    // it first keeps the index of the dot within the name.
    if (name.size() != prefix + temporary_random ||
        name.compare(0, dump_name.size(), dump_name) != 0 || name[dump_name.size()] != '.') {
        return false;
    }
    for (size_t i = prefix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}
