// The file name of a call's recording, from a call id a peer chose.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/vorn_host/recording_name.h"

namespace {

// Fixes how a call id becomes a file name, first by a table of exact results and then by a sweep
// over all 256 byte values. The table covers plain ids, encoded bytes and the length limit; the
// sweep covers what must hold whatever the byte.
TEST(RecordingName, KeepsPlainIdsAndEncodesTheRest) {
    struct Case {
        // Held as std::string, since one id contains a NUL byte that a C string would end at.
        std::string call_id, name;
    } cases[] = {
        {"a84b4c76e66710", "a84b4c76e66710.wav"},
        {"3c26-7e2f_A9", "3c26-7e2f_A9.wav"},
        {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.wav"},
        {"..", "%2E%2E.wav"},
        {".hidden", "%2Ehidden.wav"},
        {"-rf", "%2Drf.wav"},
        {"a/b\\c", "a%2Fb%5Cc.wav"},
        {"100%", "100%25.wav"},
        {"x y\r\n", "x%20y%0D%0A.wav"},
        {std::string("a\0b", 3), "a%00b.wav"},
        {"caf\xC3\xA9", "caf%C3%A9.wav"},
        {"", ""},
        {std::string(251, 'x'), std::string(251, 'x') + ".wav"},  // 255 bytes
        {std::string(252, 'x'), ""},
        {std::string(84, '/'), ""},  // 252 + 4 bytes once encoded
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vorn::recording_file_name(c.call_id), c.name) << c.call_id;
    }
}

TEST(RecordingName, NoByteLeadsOutOfTheFolderOrToAHiddenName) {
    std::set<std::string> names;
    for (int byte = 0; byte < 256; ++byte) {
        // Each byte is tried at the front and after an "a", because position matters: '-' stays
        // inside a name, yet "-rf" becomes "%2Drf.wav".
        for (const std::string &call_id : {std::string(1, static_cast<char>(byte)),
                                           "a" + std::string(1, static_cast<char>(byte))}) {
            const std::string name = vorn::recording_file_name(call_id);
            // Fatal on purpose, as front() on an empty string is undefined.
            ASSERT_FALSE(name.empty()) << byte;
            EXPECT_EQ(name.find('/'), std::string::npos) << byte;
            EXPECT_NE(name.front(), '.') << byte;
            EXPECT_NE(name.front(), '-') << byte;
            for (const char c : name) {
                // The cast is needed because isalnum is undefined for negative values, which a
                // plain char may hold.
                EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '_' ||
                            c == '-' || c == '.')
                    << byte;
            }
            // insert reports false for a name already present, so the 512 ids must give 512
            // different names.
            EXPECT_TRUE(names.insert(name).second) << "two call ids share " << name;
        }
    }
}

}  // namespace
