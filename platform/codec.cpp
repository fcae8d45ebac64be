/*
 * Holds a codec's bit rate, 0 until set_bitrate replaces it.
 */
#include "host/vorn_codec.h"

VORN_Codec::VORN_Codec() : bitrate(0) {}

VORN_Codec::~VORN_Codec() = default;

void VORN_Codec::set_bitrate(unsigned long rate) {
    bitrate = rate;
}
