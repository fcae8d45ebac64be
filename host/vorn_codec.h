// Codec plug-in interface. A plug-in is a shared object exporting
//     extern "C" VORN_Codec *codec_create();
// which returns one codec object that serves every call using its payload, from several
// audio threads at once: an implementation keeps no shared per-call state unguarded.
#pragma once

class VORN_Codec {
  public:
    VORN_Codec();
    virtual ~VORN_Codec();

    // Codes `src_size` bytes of 16-bit linear audio at 8000 Hz into `dst` (capacity
    // `dst_size`); returns the count of payload bytes written.
    virtual int encode(char *dst, int dst_size, char *src, int src_size) = 0;

    // Decodes a received payload of `src_size` bytes (possibly 0) into linear audio in `dst`
    // (capacity `dst_size`); returns the count of audio bytes written.
    virtual int decode(char *dst, int dst_size, char *src, int src_size) = 0;

    void set_bitrate(unsigned long rate);
    unsigned long get_bitrate() const { return bitrate; }

  protected:
    unsigned long bitrate;
};

extern "C" {
typedef VORN_Codec *(*vorn_codec_create_fn)();
}
