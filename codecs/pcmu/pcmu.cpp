// PCMU/8000 (G.711 mu-law).
#include "codecs/g711/g711_codec.h"

// Joins both mu-law conversions into one codec; null when allocation fails.
extern "C" __attribute__((visibility("default"))) VORN_Codec *codec_create() {
    return new (std::nothrow) G711Codec<linear_to_ulaw, ulaw_to_linear>();
}
