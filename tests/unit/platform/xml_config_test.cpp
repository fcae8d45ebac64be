// The configuration reader's key syntax, as one table of keys over one fixture file.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "host/xml_config.h"
#include "tests/fixtures/temp_folder.h"

namespace {

// Loads XML documents into XMLConfig and checks what its keys read back. A parameterised suite
// loads the fixture file once and looks up each row of a key table in it, while the other tests
// build readers of their own, many over documents written to a temporary folder. A load that
// succeeds returns 0. A missing value and an empty one both read as "", so refusals are told by
// the result of load and not by the value alone.
const std::string fixture = VORN_SOURCE_DIR "/tests/unit/platform/data/keys.xml";

struct KeyCase {
    // Both pointers refer to string literals, so the copies of a case that the test framework
    // makes stay valid.
    const char *key;
    const char *expected;
};

// A name without an index reads the first match, so "item.name" and "item[0].name" under payloads
// both give PCMU. An expected "" stands for an empty element, a missing one or a malformed key
// alike.
const KeyCase key_cases[] = {
    // Paths below the root; the root's own name is not part of a key.
    {"sip.port", "5070"},
    {"sip.ip", "127.0.0.1"},
    {"sip.rtp.jitter-compensation", "40"},
    {"config.sip.port", ""},
    // Indices count from 0 among the siblings of that name only.
    {"sip.rtp.payloads.item[0].name", "PCMU"},
    {"sip.rtp.payloads.item[2].name", "SPEEX"},
    {"sip.rtp.payloads.item[2].rate", "16000"},
    {"sip.rtp.payloads.item.name", "PCMU"},
    {"sip.rtp.payloads.item[3].name", ""},
    {"agents.item[1].username", "bob"},
    {"agents.item[2].username", "carol"},
    {"agents.other", "between"},
    {"agents.other[0]", "between"},
    {"agents.other[1]", ""},
    // Nesting with an index at more than one level.
    {"aor[0].contacts.contact[1].callid", "c01"},
    {"aor[1].contacts.contact[0].callid", "c10"},
    {"aor[1].contacts.contact[1].callid", ""},
    {"aor[1].name", "a1"},
    // Entities, character references and CDATA decoded.
    {"agents.item[0].password", "a&b<c>\"d'"},
    {"agents.item[1].password", "<raw & kept>"},
    {"sip.realm", "example.org"},
    {"text.mixed", "before & inside after \xE2\x98\xBA A"},
    // Empty elements and whitespace exactly as written.
    {"agents.item[2].password", ""},
    {"text.empty", ""},
    {"text.blank", "   "},
    {"text.spaced", "  two spaces  "},
    {"text.lines", "first\nsecond"},
    // An element's own text, not its children's.
    {"text.parent", "own text"},
    {"text.parent.child", "inner"},
    // Missing elements and malformed keys read as empty.
    {"sip.missing", ""},
    {"missing.port", ""},
    {"", ""},
    {"sip.", ""},
    {".sip.port", ""},
    {"sip..port", ""},
    {"agents.item[", ""},
    {"agents.item[].username", ""},
    {"agents.item[x].username", ""},
    {"agents.item[-1].username", ""},
    {"agents.item[1]x.username", ""},
    {"agents.item[99999999999999999999999].username", ""},
};

// All rows share one reader, so a case must not load another document into it, or the rows that
// run later would read the wrong content.
class XmlConfigKeys : public testing::TestWithParam<KeyCase> {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(config.load(fixture), 0); }
    static XMLConfig config;
};

// A static member that is not inline needs this definition outside the class, or the tests would
// not link.
XMLConfig XmlConfigKeys::config;

TEST_P(XmlConfigKeys, ReadsValue) {
    EXPECT_EQ(config.get_value(GetParam().key), GetParam().expected) << "key: " << GetParam().key;
}

// Test names may hold only letters, digits and underscores and must be unique. The index in front
// keeps them apart where two keys reduce to the same text, and gives the empty key a name too. For
// example, "sip.ip" at index 1 becomes "1_sip_ip".
std::string case_name(const testing::TestParamInfo<KeyCase> &info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char *c = info.param.key; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixture, XmlConfigKeys, testing::ValuesIn(key_cases), case_name);

// The key is formatted first and then read like any other. The last one comes out as "sip.port"
// followed by 300 spaces, 308 characters in all, which names no element and so reads as empty.
TEST(XmlConfig, FormattedKeyReadsLikePlainKey) {
    XMLConfig config;
    ASSERT_EQ(config.load(fixture), 0);
    EXPECT_EQ(config.get_valuef("agents.item[%d].username", 1), "bob");
    EXPECT_EQ(config.get_valuef("aor[%d].contacts.contact[%d].%s", 0, 1, "callid"), "c01");
    // Longer than any small fixed buffer.
    EXPECT_EQ(config.get_valuef("%s%300s", "sip.port", ""), "");
    EXPECT_EQ(config.get_path(), fixture);
}

TEST(XmlConfig, UnloadedReaderReadsEmpty) {
    XMLConfig config;
    EXPECT_EQ(config.get_value("sip.port"), "");
    EXPECT_EQ(config.get_path(), "");
}

// One reader goes through all five failures in a row, so each of them must leave both the content
// and the path of the first load in place.
TEST(XmlConfig, FailedLoadsKeepThePreviousContent) {
    const sip_test::TempFolder folder;
    // The root element is never closed. Its port is 1, so a reader that took over the part parsed
    // before the error would return "1" and not "5070".
    const std::string broken = folder.write("broken.xml", "<config><sip><port>1</port></sip>");
    const std::string not_xml = folder.write("not.xml", "just text");
    const std::string empty = folder.write("empty.xml", "");
    XMLConfig config;
    ASSERT_EQ(config.load(fixture), 0);
    // The paths stand for a missing file, an unclosed root, text without markup, a file of no
    // bytes and a folder.
    for (const std::string &path :
         {std::string("/nonexistent/vorn.xml"), broken, not_xml, empty, folder.path}) {
        EXPECT_NE(config.load(path), 0) << path;
        EXPECT_EQ(config.get_value("sip.port"), "5070") << path;
        EXPECT_EQ(config.get_path(), fixture) << path;
    }
}

// libxml2 leaves the overlong forms of UTF-8 unchecked inside CDATA sections.
TEST(XmlConfig, MalformedUtf8IsRefusedAlsoInCdata) {
    // The valid sequences have two and four bytes, the overlong ones two, three and four, and the
    // last row repeats the two-byte one outside CDATA. The letter after each escape is y because a
    // hexadecimal digit there would be taken as part of the \x escape.
    const struct {
        const char *text;
        bool loads;
    } cases[] = {
        {"<c><a><![CDATA[x\xc3\xa9y]]></a></c>", true},
        {"<c><a><![CDATA[x\xf0\x9f\x98\x80y]]></a></c>", true},
        {"<c><a><![CDATA[x\xc1\x8dy]]></a></c>", false},
        {"<c><a><![CDATA[x\xe0\x81\x81y]]></a></c>", false},
        {"<c><a><![CDATA[x\xf0\x80\x81\x81y]]></a></c>", false},
        {"<c><a>x\xc1\x8dy</a></c>", false},
    };
    const sip_test::TempFolder folder;
    for (const auto &c : cases) {
        // A new reader for each row, so that no content of an earlier load can remain.
        XMLConfig config;
        EXPECT_EQ(config.load(folder.write("doc.xml", c.text)) == 0, c.loads) << c.text;
    }
}

// Only the first document has "b", so a load that merged into the old content would still return
// "2" for it.
TEST(XmlConfig, ReloadReplacesTheContent) {
    const sip_test::TempFolder folder;
    const std::string first = folder.write("first.xml", "<c><a>1</a><b>2</b></c>");
    const std::string second = folder.write("second.xml", "<c><a>3</a></c>");
    XMLConfig config;
    ASSERT_EQ(config.load(first), 0);
    ASSERT_EQ(config.load(second), 0);
    EXPECT_EQ(config.get_value("a"), "3");
    EXPECT_EQ(config.get_value("b"), "");
}

// An external entity may be declared as long as nothing needs it. The last row loads although
// &leak; stays undeclared, as XML does not count that as a syntax error when an external subset
// was left unread.
TEST(XmlConfig, ExternalEntitiesAreNeverRead) {
    const sip_test::TempFolder folder;
    const std::string secret = folder.write("secret", "secret");
    // The entity's text is the same word as the secret file's content, so the one search below
    // catches a leak by either way.
    const std::string secret_dtd = folder.write("secret.dtd", "<!ENTITY leak \"secret\">");
    const std::string file = "file://" + secret;
    struct Case {
        std::string document;
        bool loads;  // refused when it cannot be read without the external entity
    } cases[] = {
        {"<!DOCTYPE c [<!ENTITY x SYSTEM \"" + file + "\">]><c><a>&x;</a></c>", false},
        {"<!DOCTYPE c [<!ENTITY x SYSTEM \"" + file + "\">]><c><a>unused</a></c>", true},
        {"<!DOCTYPE c [<!ENTITY % p SYSTEM \"file://" + secret_dtd +
             "\"> %p;]><c><a>&leak;</a></c>",
         false},
        {"<!DOCTYPE c SYSTEM \"file://" + secret_dtd + "\"><c><a>&leak;</a></c>", true},
    };
    for (const Case &c : cases) {
        const std::string doc = folder.write("doc.xml", c.document);
        XMLConfig config;
        EXPECT_EQ(config.load(doc) == 0, c.loads) << c.document;
        // Checked after refused loads as well, where the value is empty and the search finds
        // nothing.
        EXPECT_EQ(config.get_value("a").find("secret"), std::string::npos) << c.document;
    }
}

std::string repeated(const std::string &text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Documents that are small on disk but huge once expanded must fail to load, while large ones
// without such growth must still load. The limit is thus not on entities as such: 5000 uses of a
// 100-byte entity give 500000 bytes and pass, but 20000 uses of a 100000-byte one would give 2 GB.
TEST(XmlConfig, HostileDocumentsAreBounded) {
    // Each level names the one before it ten times, so l9 stands for 10^9 copies of the three
    // bytes of l0, about 3 GB.
    const std::string laughs = "<!ENTITY l0 \"lol\">" + [] {
        std::string declarations;
        for (int i = 1; i < 10; ++i) {
            declarations += "<!ENTITY l" + std::to_string(i) + " \"" +
                            repeated("&l" + std::to_string(i - 1) + ";", 10) + "\">";
        }
        return declarations;
    }();
    struct Case {
        // Printed on failure in place of the document, which can run to megabytes.
        const char *name;
        std::string document;
        bool loads;
        size_t value_size;  // of "a" when it loads
    } cases[] = {
        {"nested entities", "<!DOCTYPE c [" + laughs + "]><c><a>&l9;</a></c>", false, 0},
        // Each a few hundred kilobytes on disk, gigabytes once expanded.
        {"one long text over and over",
         "<!DOCTYPE c [<!ENTITY t \"" + std::string(100000, 'x') + "\">]><c><a>" +
             repeated("&t;", 20000) + "</a></c>",
         false, 0},
        {"many elements over and over",
         "<!DOCTYPE c [<!ENTITY e \"" + repeated("<b/>", 2500) + "\">]><c><a>" +
             repeated("&e;", 20000) + "</a></c>",
         false, 0},
        {"a short entity used often",
         "<!DOCTYPE c [<!ENTITY t \"" + std::string(100, 'x') + "\">]><c><a>" +
             repeated("&t;", 5000) + "</a></c>",
         true, 500000},
        {"deep nesting",
         "<c><a>v" + repeated("<d>", 100000) + repeated("</d>", 100000) + "</a></c>", true, 1},
        {"a long text", "<c><a>" + std::string(5000000, 'y') + "</a></c>", true, 5000000},
    };
    const sip_test::TempFolder folder;
    for (const Case &c : cases) {
        const std::string doc = folder.write("doc.xml", c.document);
        XMLConfig config;
        ASSERT_EQ(config.load(doc) == 0, c.loads) << c.name;
        // A refused document leaves the new reader empty, hence the size 0 in those rows. For the
        // deep nesting it is 1, the "v" that belongs to the outer element itself.
        EXPECT_EQ(config.get_value("a").size(), c.value_size) << c.name;
    }
}

}  // namespace
