/*
 * Parses a RIFF container held wholly in memory, and builds one the same way. Reading walks the
 * chunks in file order: a format chunk has to pass the checks before the data chunk is accepted,
 * and chunks with other ids are skipped. Writing composes the 44-byte header and the samples in
 * one string before it opens the file. Numbers are taken apart and put together byte by byte, so
 * the machine's own byte order does not matter.
 */
#include "platform/wav_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/file_read.h"

namespace vorn {

namespace {

constexpr uint16_t format_pcm = 1;
constexpr uint16_t format_extensible = 0xFFFE;

uint32_t le32(const unsigned char *p) {
    // The top byte is widened to unsigned first: as an int, a value of 0x80 or more shifted by 24
    // would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}
void put16(std::string &out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

}  // namespace

bool read_wav(const std::string &path, std::vector<int16_t> *samples, std::string *error) {
    std::string bytes;
    if (!read_whole_file(path, &bytes, error)) {
        *error = path + ": " + *error;
        return false;
    }
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        *error = path + ": not a WAV file";
        return false;
    }
    bool have_format = false;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = le32(data + at + 4);
        const size_t body = at + 8;
        // The loop condition keeps body within the file, so the subtraction cannot wrap, while
        // body + size could where size_t has 32 bits.
        if (size > bytes.size() - body) {
            *error = path + ": truncated chunk '" + id + "'";
            return false;
        }
        if (id == "fmt ") {
            if (size < 16) {
                *error = path + ": short format chunk";
                return false;
            }
            uint16_t format = le16(data + body);
            if (format == format_extensible && size >= 26) {
                format = le16(data + body + 24);  // the sub-format's leading code
            }
            const uint16_t channels = le16(data + body + 2);
            const uint32_t rate = le32(data + body + 4);
            const uint16_t bits = le16(data + body + 14);
            if (format != format_pcm || channels != 1 || rate != 8000 || bits != 16) {
                *error = path + ": not 16-bit mono 8000 Hz PCM (format " + std::to_string(format) +
                         ", " + std::to_string(channels) + " channels, " + std::to_string(rate) +
                         " Hz, " + std::to_string(bits) + " bits)";
                return false;
            }
            have_format = true;
        } else if (id == "data") {
            if (!have_format) {
                *error = path + ": data before the format chunk";
                return false;
            }
            // The caller's vector is first touched here, so a refused file leaves it as it was. An
            // odd last byte is dropped: 321 bytes give 160 samples.
            samples->resize(size / 2);
            for (size_t i = 0; i < samples->size(); ++i) {
                (*samples)[i] = static_cast<int16_t>(le16(data + body + 2 * i));
            }
            return true;
        }
        // A chunk at 12 with a body of 5 bytes is followed by one at 12 + 8 + 5 + 1 = 26.
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    *error = path + ": no audio data";
    return false;
}

bool write_wav(const std::string &path, const std::vector<int16_t> &samples, std::string *error) {
    const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    // Counts what follows this field: 4 bytes of "WAVE", 24 of format chunk and 8 of data header,
    // then the samples. 160 samples make 36 + 320 = 356.
    put32(out, 36 + data_size);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, format_pcm);
    put16(out, 1);         // channels
    put32(out, 8000);      // sample rate
    put32(out, 8000 * 2);  // bytes per second
    put16(out, 2);         // bytes per frame
    put16(out, 16);        // bits per sample
    out += "data";
    put32(out, data_size);
    for (int16_t sample : samples) {
        put16(out, static_cast<uint16_t>(sample));
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // Flushed here so that a failure to write out the buffer is still reported; the stream's
    // destructor would swallow it.
    if (!file || !file.write(out.data(), static_cast<std::streamsize>(out.size())) ||
        !file.flush()) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace vorn
