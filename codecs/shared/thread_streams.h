// A codec object whose coding is done by one Stream per audio thread. One codec object serves
// every call, and each call has an audio thread of its own, so a call's coder state (a Stream)
// lives with its thread: made on the thread's first frame, freed when the thread ends. A
// thread key rather than a thread_local: its destructor frees each thread's stream without the
// loader's dynamic TLS, which the sanitizer builds' leak checker misreads in a plug-in opened
// with dlopen.
//
// A Stream is default-constructible and has
//     bool ready() const;  // its coders could be made
//     int encode(char *dst, int dst_size, const char *src, int src_size);
//     int decode(char *dst, int dst_size, const char *src, int src_size);
#pragma once

#include <pthread.h>

#include <memory>
#include <new>

#include "host/vorn_codec.h"

template <class Stream>
class ThreadStreamCodec : public VORN_Codec {
  public:
    ThreadStreamCodec() : has_key(pthread_key_create(&stream_key, delete_stream) == 0) {}
    // Every other thread that coded with this object has ended by now, its stream with it.
    ~ThreadStreamCodec() override {
        if (has_key) {
            delete_stream(pthread_getspecific(stream_key));
            pthread_key_delete(stream_key);
        }
    }
    ThreadStreamCodec(const ThreadStreamCodec &) = delete;
    ThreadStreamCodec &operator=(const ThreadStreamCodec &) = delete;

    bool ready() const { return has_key; }

    int encode(char *dst, int dst_size, char *src, int src_size) override {
        Stream *stream = this_thread_stream();
        return stream != nullptr ? stream->encode(dst, dst_size, src, src_size) : 0;
    }

    int decode(char *dst, int dst_size, char *src, int src_size) override {
        Stream *stream = this_thread_stream();
        return stream != nullptr ? stream->decode(dst, dst_size, src, src_size) : 0;
    }

  private:
    static void delete_stream(void *stream) { delete static_cast<Stream *>(stream); }

    // The calling thread's stream, made on its first frame; null when it cannot be made.
    Stream *this_thread_stream() {
        auto *stream = static_cast<Stream *>(pthread_getspecific(stream_key));
        if (stream != nullptr) {
            return stream;
        }
        auto made = std::unique_ptr<Stream>(new (std::nothrow) Stream());
        if (!made || !made->ready() || pthread_setspecific(stream_key, made.get()) != 0) {
            return nullptr;
        }
        return made.release();
    }

    pthread_key_t stream_key{};
    const bool has_key;
};

// What codec_create returns for such a codec: null when it cannot be made.
template <class Stream>
VORN_Codec *create_thread_stream_codec() {
    auto codec =
        std::unique_ptr<ThreadStreamCodec<Stream>>(new (std::nothrow) ThreadStreamCodec<Stream>());
    return codec && codec->ready() ? codec.release() : nullptr;
}
