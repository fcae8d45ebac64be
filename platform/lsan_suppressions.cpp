// Codec objects live as long as the process (a driver never destroys the codecs it created),
// but the driver that held them is gone when the leak checker of a sanitizer build runs at
// exit: it must not count them. Linked into vorn-host and into the tests that load codecs.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:codec_create\n";
}
