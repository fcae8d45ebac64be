// Codec objects live as long as the process (a driver never destroys the codecs it created),
// but the driver that held them is gone when the leak checker of a sanitizer build runs at
// exit: it must not count them. Linked into vorn-host and into the tests and fuzz targets that
// load codecs. The plug-ins' shared maker is named too: an optimiser may fold codec_create into
// a tail call to it, which leaves codec_create out of the allocation's stack.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:codec_create\nleak:create_thread_stream_codec\n";
}
