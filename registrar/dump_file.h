// The registry dump's file, replaced whole: the text goes to a temporary next to it (mode
// 0600), which is renamed over the dump once complete, so that a reader, or the next start
// after a crash, finds either the old file or the new one whole.
#pragma once

#include <string>
#include <string_view>

class DumpFile {
  public:
    // Creates the temporary; ok() is false when it cannot be made (no path, no folder).
    explicit DumpFile(const std::string &path);
    // Removes the temporary unless commit() renamed it.
    ~DumpFile();
    DumpFile(const DumpFile &) = delete;
    DumpFile &operator=(const DumpFile &) = delete;

    bool ok() const { return fd >= 0 && !failed; }
    // Buffered: the file sees large writes however small the pieces.
    void append(std::string_view text);
    // Writes what is buffered, closes the temporary and renames it over the dump.
    bool commit();

  private:
    bool flush();

    std::string path;
    std::string temporary;
    std::string buffer;
    int fd = -1;
    bool created = false;  // the temporary exists: it is ours to remove
    bool failed = false;
    bool committed = false;
};

// `name` is one that DumpFile gives a temporary of the dump named `dump_name`.
bool is_temporary_of(const std::string &name, const std::string &dump_name);
