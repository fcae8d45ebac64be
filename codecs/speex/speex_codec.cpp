// SPEEX/16000: Speex wideband. The host's 8 kHz audio is resampled to 16 kHz before coding and
// the decoded 16 kHz audio back to 8 kHz. One codec object serves every call, so the coder
// and resampler state of a stream lives with the audio thread that runs it (one per call),
// created on the thread's first frame and freed when the thread ends.
#include <pthread.h>
#include <speex/speex.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/vorn_codec.h"

namespace {

constexpr int host_rate = 8000;
constexpr int coded_rate = 16000;
constexpr int frame_samples = 320;  // 20 ms at 16 kHz: the wideband frame
constexpr int host_frame_samples = frame_samples * host_rate / coded_rate;

struct EncoderDeleter {
    void operator()(void *state) const { speex_encoder_destroy(state); }
};
struct DecoderDeleter {
    void operator()(void *state) const { speex_decoder_destroy(state); }
};
struct ResamplerDeleter {
    void operator()(SpeexResamplerState *state) const { speex_resampler_destroy(state); }
};
using ResamplerPtr = std::unique_ptr<SpeexResamplerState, ResamplerDeleter>;

class Bits {
  public:
    Bits() { speex_bits_init(&bits); }
    ~Bits() { speex_bits_destroy(&bits); }
    Bits(const Bits &) = delete;
    Bits &operator=(const Bits &) = delete;
    SpeexBits *get() { return &bits; }

  private:
    SpeexBits bits;
};

ResamplerPtr make_resampler(int from, int to) {
    int error = 0;
    return ResamplerPtr(speex_resampler_init(1, from, to, SPEEX_RESAMPLER_QUALITY_VOIP, &error));
}

// Both directions of one stream.
class SpeexStream {
  public:
    SpeexStream()
        : encoder(speex_encoder_init(&speex_wb_mode)),
          decoder(speex_decoder_init(&speex_wb_mode)),
          upsampler(make_resampler(host_rate, coded_rate)),
          downsampler(make_resampler(coded_rate, host_rate)) {}

    bool ready() const { return encoder && decoder && upsampler && downsampler; }

    // Codes every whole frame that the audio so far completes; the rest waits for the next
    // call. 0 when no frame is complete yet or the frames do not fit.
    int encode(char *dst, int dst_size, const char *src, int src_size) {
        if (src_size < 2) {
            return 0;
        }
        input.resize(static_cast<size_t>(src_size) / 2);
        std::memcpy(input.data(), src, input.size() * 2);
        const size_t start = pending.size();
        spx_uint32_t in_length = static_cast<spx_uint32_t>(input.size());
        spx_uint32_t out_length = in_length * coded_rate / host_rate + 1;
        pending.resize(start + out_length);
        speex_resampler_process_int(upsampler.get(), 0, input.data(), &in_length,
                                    pending.data() + start, &out_length);
        pending.resize(start + out_length);

        speex_bits_reset(encoder_bits.get());
        size_t used = 0;
        while (pending.size() - used >= frame_samples) {
            speex_encode_int(encoder.get(), pending.data() + used, encoder_bits.get());
            used += frame_samples;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
        if (used == 0) {
            return 0;
        }
        speex_bits_insert_terminator(encoder_bits.get());
        if (speex_bits_nbytes(encoder_bits.get()) > dst_size) {
            return 0;
        }
        return speex_bits_write(encoder_bits.get(), dst, dst_size);
    }

    // Decodes the frames of a payload while a whole 8 kHz frame still fits.
    int decode(char *dst, int dst_size, char *src, int src_size) {
        if (src_size <= 0) {
            return 0;
        }
        speex_bits_read_from(decoder_bits.get(), src, src_size);
        int written = 0;
        spx_int16_t frame[frame_samples];
        spx_int16_t host_frame[host_frame_samples];
        while (dst_size - written >= host_frame_samples * 2 &&
               speex_decode_int(decoder.get(), decoder_bits.get(), frame) == 0) {
            spx_uint32_t in_length = frame_samples;
            spx_uint32_t out_length = host_frame_samples;
            speex_resampler_process_int(downsampler.get(), 0, frame, &in_length, host_frame,
                                        &out_length);
            std::memcpy(dst + written, host_frame, out_length * 2);
            written += static_cast<int>(out_length * 2);
        }
        return written;
    }

  private:
    std::unique_ptr<void, EncoderDeleter> encoder;
    std::unique_ptr<void, DecoderDeleter> decoder;
    ResamplerPtr upsampler;
    ResamplerPtr downsampler;
    Bits encoder_bits;
    Bits decoder_bits;
    std::vector<spx_int16_t> input;    // the host's audio of one call, kept to reuse its room
    std::vector<spx_int16_t> pending;  // 16 kHz audio short of a whole frame
};

class SpeexCodec : public VORN_Codec {
  public:
    SpeexCodec() : has_key(pthread_key_create(&stream_key, delete_stream) == 0) {}
    // Every other thread that coded with this object has ended by now, its stream with it.
    ~SpeexCodec() override {
        if (has_key) {
            delete_stream(pthread_getspecific(stream_key));
            pthread_key_delete(stream_key);
        }
    }
    SpeexCodec(const SpeexCodec &) = delete;
    SpeexCodec &operator=(const SpeexCodec &) = delete;

    bool ready() const { return has_key; }

    int encode(char *dst, int dst_size, char *src, int src_size) override {
        SpeexStream *stream = this_thread_stream();
        return stream ? stream->encode(dst, dst_size, src, src_size) : 0;
    }

    int decode(char *dst, int dst_size, char *src, int src_size) override {
        SpeexStream *stream = this_thread_stream();
        return stream ? stream->decode(dst, dst_size, src, src_size) : 0;
    }

  private:
    static void delete_stream(void *stream) { delete static_cast<SpeexStream *>(stream); }

    // The calling thread's stream for this codec object, made on its first frame; null when
    // the coder cannot be made. A thread key rather than a thread_local: its destructor frees
    // each thread's stream when the thread ends, without the loader's dynamic TLS, which the
    // sanitizer builds' leak checker misreads in a plug-in opened with dlopen.
    SpeexStream *this_thread_stream() {
        auto *stream = static_cast<SpeexStream *>(pthread_getspecific(stream_key));
        if (stream != nullptr) {
            return stream;
        }
        auto made = std::unique_ptr<SpeexStream>(new (std::nothrow) SpeexStream());
        if (!made || !made->ready() || pthread_setspecific(stream_key, made.get()) != 0) {
            return nullptr;
        }
        return made.release();
    }

    pthread_key_t stream_key{};
    const bool has_key;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    auto codec = std::unique_ptr<SpeexCodec>(new (std::nothrow) SpeexCodec());
    return codec && codec->ready() ? codec.release() : nullptr;
}
