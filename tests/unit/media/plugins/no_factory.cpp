// A plug-in that opens but exports no codec_create.
extern "C" __attribute__((visibility("default"))) int codec_version() {
    return 1;
}
