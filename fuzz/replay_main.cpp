// The replay of fuzz targets in builds without libFuzzer: every file of the folders named on
// the command line (in name order, each folder's files only) goes once to the target. An input
// that breaks it crashes this program or fails its sanitizer, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::filesystem::path> files_of(const std::filesystem::path &folder,
                                            std::error_code &error) {
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file()) {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        const std::vector<std::filesystem::path> files = files_of(argv[i], error);
        // A listed folder that is missing or empty replays nothing: that is a broken set-up.
        if (error || files.empty()) {
            fprintf(stderr, "%s: no inputs (%s)\n", argv[i],
                    error ? error.message().c_str() : "empty folder");
            return 1;
        }
        for (const std::filesystem::path &file : files) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                fprintf(stderr, "%s: cannot read\n", file.c_str());
                return 1;
            }
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
            // Named first, so that a crash's report follows the name of the input that caused it.
            fprintf(stderr, "%s\n", file.c_str());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        }
        printf("%s: %zu inputs replayed\n", argv[i], files.size());
    }
    return 0;
}
