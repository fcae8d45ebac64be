// A codec whose results lie outside its buffers: encode reports a negative count, decode
// more bytes than the buffer holds. It is installed as pcmu.so in the test codec folder.
#include <new>

#include "host/vorn_codec.h"

namespace {

class BrokenCodec : public VORN_Codec {
  public:
    int encode(char *, int, char *, int) override { return -5; }
    int decode(char *, int dst_size, char *, int) override { return dst_size + 100; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return new (std::nothrow) BrokenCodec();
}
