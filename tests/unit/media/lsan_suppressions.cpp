// Codec objects live as long as the process (a driver never destroys the codecs it created),
// so the leak checker of the sanitizer build must not count them.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:codec_create\n";
}
