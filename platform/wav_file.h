// WAV files of 16-bit signed mono PCM at 8000 Hz, the host's linear audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// Reads the samples of such a file; any other format is refused with a reason.
bool read_wav(const std::string &path, std::vector<int16_t> *samples, std::string *error);
bool write_wav(const std::string &path, const std::vector<int16_t> &samples, std::string *error);

}  // namespace vorn
