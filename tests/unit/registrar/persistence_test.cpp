// The registry dump, its restore, and the expiry purge with a moved clock.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/unit/registrar/registrar_fixture.h"

namespace {

// Bindings go straight into driver.aor_table, with no REGISTER involved, so each test decides when
// the dump is written. The write interval stays "0", which lets a test read the file right after
// sip_dump_registry.
class Persistence : public RegistrarTest {
  protected:
    // The CSeq 7, port 5060 and registration 1000 are fixed here and expected literally by the
    // layout and restore tests, so change them together.
    sip_contact_entry_t make_binding(const std::string &key, const std::string &call_id,
                                     int32_t expire) {
        sip_contact_entry_t binding;
        binding.username = key;
        binding.callid = call_id;
        binding.cseq = 7;
        binding.ip = "10.0.0.5";
        binding.port = 5060;
        binding.registration = 1000;
        binding.expire = expire;
        return binding;
    }
    // Hides the fixture's longer bind and takes a complete binding. The agent must be configured
    // first: at() throws for an unknown name.
    void bind(const std::string &agent, const sip_contact_entry_t &binding) {
        driver.sip_store_binding(driver.aor_table.at(agent), binding);
    }
    // The iterator gives no particular order, so a test that expects more than one entry has to
    // sort the result.
    std::vector<std::string> folder_entries() {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder.path)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

TEST_F(Persistence, DumpLayoutLineByLine) {
    configure(agent_item("alice", {}) + agent_item("bob", {}));
    // The expiry is a plain 1060 so that the expected text can spell it out. It lies far behind
    // the test's clock of 1000000, yet the binding is written: dumping does not filter by expiry.
    bind("bob", make_binding("bob", "abc", 1060));
    driver.sip_dump_registry();
    EXPECT_EQ(read_dump(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<registry>\n"
              "\t<aor>\n"
              "\t\t<name>alice</name>\n"
              "\t\t<contacts>\n"
              "\t\t</contacts>\n"
              "\t</aor>\n"
              "\t<aor>\n"
              "\t\t<name>bob</name>\n"
              "\t\t<contacts>\n"
              "\t\t\t<contact>\n"
              "\t\t\t\t<username>bob</username>\n"
              "\t\t\t\t<callid>abc</callid>\n"
              "\t\t\t\t<cseq>7</cseq>\n"
              "\t\t\t\t<ip>10.0.0.5</ip>\n"
              "\t\t\t\t<port>5060</port>\n"
              "\t\t\t\t<registration>1000</registration>\n"
              "\t\t\t\t<expire>1060</expire>\n"
              "\t\t\t</contact>\n"
              "\t\t</contacts>\n"
              "\t</aor>\n"
              "</registry>\n");
    // Replaced through a temporary file that does not stay behind.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"registry.xml"});
}

TEST_F(Persistence, RestoreFillsConfiguredAgentsOnly) {
    configure(agent_item("alice", {}) + agent_item("bob", {}));
    // The call id holds characters that XML reserves, so it comes back equal only if the dump
    // escapes them and the restore undoes that.
    bind("bob", make_binding("bob", "a<b&c>d", clock_now + 60));
    driver.sip_dump_registry();

    configure(agent_item("bob", {}));  // alice is gone; bob keeps his binding in memory
    // Restoring keeps what is in memory, so the binding has to go first for the checks below to
    // prove anything about the file.
    driver.aor_table.at("bob").contacts.clear();
    host.clear();
    driver.sip_restore_registry();
    const sip_contact_entry_t &restored = driver.aor_table.at("bob").contacts.at("bob");
    EXPECT_EQ(restored.username, "bob");
    EXPECT_EQ(restored.callid, "a<b&c>d");
    EXPECT_EQ(restored.cseq, 7u);
    EXPECT_EQ(restored.ip, "10.0.0.5");
    EXPECT_EQ(restored.port, 5060);
    EXPECT_EQ(restored.registration, 1000);
    EXPECT_EQ(restored.expire, clock_now + 60);
    EXPECT_EQ(host.count_log("Restoring binding from registry dump 'bob' in aor 'bob'", "info"),
              1u);
    // The dump was written while alice was configured and still names her; restoring must not
    // bring her back as an agent.
    EXPECT_FALSE(driver.sip_aor_exists("alice"));
}

// Texts come from SIP headers, which may carry bytes an XML file cannot hold: each such byte
// is written as '?', and the file stays readable for every other binding.
TEST_F(Persistence, TextsTheFileCannotHoldLeaveItReadable) {
    const struct {
        const char *name;
        std::string call_id;
        std::string restored;
    } cases[] = {
        {"control character", "a\001b", "a?b"},
        {"carriage return", "a\rb", "a\rb"},
        {"tab", "a\tb", "a\tb"},
        {"stray UTF-8 byte", "a\377b\200", "a?b?"},
        {"truncated sequence", "a\xc3", "a?"},
        {"surrogate", "a\xed\xa0\x80", "a???"},
        {"U+FFFF", "a\xef\xbf\xbf", "a???"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    // carol's plain binding is the witness: if bob's text made the file unreadable, she would not
    // come back either.
    configure(agent_item("bob", {}) + agent_item("carol", {}));
    for (const auto &c : cases) {
        bind("bob", make_binding("bob", c.call_id, clock_now + 60));
        bind("carol", make_binding("carol", "plain", clock_now + 60));
        driver.sip_dump_registry();
        driver.aor_table.at("bob").contacts.clear();
        driver.aor_table.at("carol").contacts.clear();
        driver.sip_restore_registry();
        // Stops here on an unreadable file and prints it, before the at() below can throw for a
        // missing contact.
        ASSERT_TRUE(driver.sip_contact_exists("carol", "carol")) << c.name << "\n" << read_dump();
        EXPECT_EQ(driver.aor_table.at("bob").contacts.at("bob").callid, c.restored) << c.name;
    }
}

// The CSeq is written unsigned; one past the signed range comes back unchanged.
TEST_F(Persistence, ACSeqPastTheSignedRangeSurvivesARestore) {
    configure(agent_item("bob", {}));
    // 2147483648 is the first value past the signed 32-bit maximum, and 4294967295 would be
    // written as -1 if it were treated as signed.
    for (const uint32_t cseq : {0u, 2147483648u, 4294967295u}) {
        sip_contact_entry_t binding = make_binding("bob", "x", clock_now + 60);
        binding.cseq = cseq;
        bind("bob", binding);
        driver.sip_dump_registry();
        driver.aor_table.at("bob").contacts.clear();
        driver.sip_restore_registry();
        EXPECT_EQ(driver.aor_table.at("bob").contacts.at("bob").cseq, cseq);
    }
}

TEST_F(Persistence, RestoreKeepsMemoryAndMissingNumbersReadAsZero) {
    configure(agent_item("bob", {}));
    // desk is never dumped, and the file below names only bob. Finding both afterwards shows that
    // a restore adds to the contacts in memory instead of replacing them.
    bind("bob", make_binding("desk", "x", clock_now + 60));
    write_dump(
        "<registry><aor><name>bob</name><contacts><contact><username>bob</username>"
        "<port>abc</port></contact></contacts></aor></registry>");
    driver.sip_restore_registry();
    const auto &contacts = driver.aor_table.at("bob").contacts;
    EXPECT_TRUE(contacts.count("desk"));
    // The text "abc" and the absent expire element both end as 0, and the contact is still
    // restored.
    EXPECT_EQ(contacts.at("bob").port, 0);
    EXPECT_EQ(contacts.at("bob").expire, 0);
    EXPECT_EQ(contacts.at("bob").callid, "");
}

struct BadDumpCase {
    const char *name;
    const char *text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadDumpCase; otherwise a failure would show the raw bytes of the struct.
void PrintTo(const BadDumpCase &c, std::ostream *out) {
    *out << c.name;
}

class PersistenceBadDump : public Persistence, public ::testing::WithParamInterface<BadDumpCase> {};

TEST_P(PersistenceBadDump, IsReportedAndRestoresNothing) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("desk", "x", clock_now + 60));
    write_dump(GetParam().text);
    // configure has already logged this same error, because no dump existed then. Without
    // clearing, the check below would pass on that older line.
    host.clear();
    driver.sip_restore_registry();
    EXPECT_TRUE(host.has_log("Cannot read file '" + dump_path() + "'", "error"));
    // The one contact is desk: a failed read neither adds a binding nor drops those in memory.
    EXPECT_EQ(driver.aor_table.at("bob").contacts.size(), 1u);
}

// The last argument turns each case's name into part of the test name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersistenceBadDump,
    ::testing::Values(BadDumpCase{"Truncated",
                                  "<?xml version=\"1.0\"?>\n<registry>\n\t<aor>\n\t\t<name>bob</"},
                      BadDumpCase{"NotXml", "registry: bob\n"}, BadDumpCase{"Empty", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The message comes from the restore that configure's reload runs; the agent is loaded all the
// same, with no contacts.
TEST_F(Persistence, AMissingDumpAtStartIsReported) {
    configure(agent_item("bob", {}));
    EXPECT_TRUE(host.has_log("Cannot read file '" + dump_path() + "'", "error"));
    EXPECT_TRUE(driver.aor_table.at("bob").contacts.empty());
}

TEST_F(Persistence, AnUnwritableDumpIsReportedAndLeavesNoTemporaryFile) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("bob", "x", clock_now + 60));
    // A folder where the file should be: the rename over it fails.
    std::filesystem::create_directory(dump_path());
    driver.sip_dump_registry();
    EXPECT_TRUE(host.has_log("Cannot create file '" + dump_path() + "'", "error"));
    // This one entry is the folder made above, so the temporary file was deleted after the rename
    // failed.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"registry.xml"});
    EXPECT_EQ(driver.aor_table.at("bob").contacts.size(), 1u);
}

// What a crash during a write leaves is removed at start; nothing else in the folder is.
TEST_F(Persistence, StaleTemporariesOfTheDumpAreRemovedAndNothingElse) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("bob", "x", clock_now + 60));
    driver.sip_dump_registry();
    // The form to match is the dump's name, a dot and exactly six letters or digits.
    const std::string removed[] = {"registry.xml.Ab3dE9", "registry.xml.000000",
                                   "registry.xml.zzzzzz"};
    // Each of these misses the form, for example by five or seven characters at the end, a hyphen
    // among them, an x for the dot or another base name.
    const std::string kept[] = {
        "registry.xml",         "registry.xml.bak",    "registry.xml.Ab3dE",
        "registry.xml.Ab3dE9x", "registry.xml.Ab-dE9", "registry.xmlxAb3dE9",
        "other.xml.Ab3dE9",     "registry.xm.Ab3dE9",  "notes.txt",
    };
    for (const std::string &name : removed) {
        std::ofstream(folder.path + "/" + name) << "<registry>";
    }
    for (const std::string &name : kept) {
        // The real dump already exists and must keep its content, since the end of the test
        // restores from it.
        if (name != "registry.xml") {
            std::ofstream(folder.path + "/" + name) << "kept";
        }
    }
    // A folder or a link of that form is not the dump's temporary either.
    std::filesystem::create_directory(folder.path + "/registry.xml.Folder");
    // "Folder" and "Linked" have six letters each, so only their file type keeps them. The link
    // leads to a regular file, so a check that followed links would remove it.
    std::filesystem::create_symlink(folder.path + "/notes.txt",
                                    folder.path + "/registry.xml.Linked");

    host.clear();
    driver.sip_remove_dump_temporaries();
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back("registry.xml.Folder");
    expected.push_back("registry.xml.Linked");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> entries = folder_entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected);
    for (const std::string &name : removed) {
        EXPECT_TRUE(host.has_log(
            "Removed stale registry temporary '" + folder.path + "/" + name + "'", "info"));
    }
    driver.aor_table.at("bob").contacts.clear();
    driver.sip_restore_registry();
    EXPECT_TRUE(driver.sip_contact_exists("bob", "bob")) << "the dump itself stays";
}

TEST_F(Persistence, ADumpInAMissingFolderOrWithoutPathIsReported) {
    // Set directly because configure fills in dump_path() each time. Only the configuration is
    // reloaded; no agents are needed.
    host.set_config_text(
        "<config><registry><file>" + folder.path +
        "/none/registry.xml</file><write-interval>0</write-interval></registry></config>");
    ASSERT_EQ(driver.reload_config(), 0);
    driver.sip_dump_registry();
    EXPECT_TRUE(
        host.has_log("Cannot create file '" + folder.path + "/none/registry.xml'", "error"));

    // With no file element the path becomes empty instead of keeping the previous one, as the ''
    // in both messages shows.
    host.set_config_text(
        "<config><registry><write-interval>0</write-interval></registry></config>");
    ASSERT_EQ(driver.reload_config(), 0);
    driver.sip_dump_registry();
    driver.sip_restore_registry();
    EXPECT_TRUE(host.has_log("Cannot create file ''", "error"));
    EXPECT_TRUE(host.has_log("Cannot read file ''", "error"));
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(Persistence, PurgeRemovesABindingOnceTheClockPassesItsExpiry) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("bob", "x", clock_now + 60));
    // The clock now equals the expiry, 1000060, and the binding still counts as valid; it goes at
    // 1000061.
    clock_now += 60;
    driver.sip_purge_registry();
    EXPECT_TRUE(driver.sip_contact_exists("bob", "bob"));
    EXPECT_EQ(read_dump(), "");  // nothing removed: not written

    clock_now += 1;
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("bob", "bob"));
    EXPECT_TRUE(host.has_log("Unregistered binding 'bob' in aor 'bob'", "info"));
    EXPECT_NE(read_dump().find("<name>bob</name>"), std::string::npos);
    // The closing bracket matters: the agent's empty <contacts> element remains and must not
    // match.
    EXPECT_EQ(read_dump().find("<contact>"), std::string::npos);
}

TEST_F(Persistence, PurgeAfterAnEarlierExpiryStillFindsTheLaterOnes) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("early", "x", clock_now + 10));
    bind("bob", make_binding("late", "x", clock_now + 100));
    clock_now += 11;
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("bob", "early"));
    // A binding renewed to expire sooner than the known earliest is still found.
    bind("bob", make_binding("soon", "x", clock_now + 5));
    // At 1000011 early was purged, leaving late at 1000100 as the next expiry. Storing soon at
    // 1000016 has to bring that forward, or this purge at 1000017 would pass it over.
    clock_now += 6;
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("bob", "soon"));
    EXPECT_TRUE(driver.sip_contact_exists("bob", "late"));
    clock_now += 100;
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("bob", "late"));
}

TEST_F(Persistence, ABindingRenewedLaterOutlivesItsFirstExpiry) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("bob", "x", clock_now + 10));
    // The same key replaces the first binding, so the expiry moves from 1000010 to 1000100. The
    // purge at 1000011 finds nothing to remove and writes no dump; the one at 1000101 removes it.
    bind("bob", make_binding("bob", "x", clock_now + 100));
    clock_now += 11;
    driver.sip_purge_registry();
    EXPECT_TRUE(driver.sip_contact_exists("bob", "bob"));
    EXPECT_EQ(read_dump(), "");
    clock_now += 90;
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("bob", "bob"));
}

TEST_F(Persistence, TwoExpiriesInOneSecondAreOnePurgeAndOneWrite) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("a", "x", clock_now));
    bind("bob", make_binding("b", "x", clock_now));
    // Each write fails visibly, which counts them.
    std::filesystem::create_directory(dump_path());
    clock_now += 1;
    driver.sip_purge_registry();
    EXPECT_TRUE(driver.aor_table.at("bob").contacts.empty());
    // Writing once per removed binding would log this line twice.
    EXPECT_EQ(host.count_log("Cannot create file '" + dump_path() + "'"), 1u);
}

TEST_F(Persistence, AnExpiredBindingRestoredIsPurgedAndTheDumpRewritten) {
    configure(agent_item("bob", {}));
    bind("bob", make_binding("bob", "x", clock_now - 5));
    driver.sip_dump_registry();
    driver.aor_table.at("bob").contacts.clear();

    driver.sip_restore_registry();
    // Restoring does not check the expiry, 999995 here, so the binding is back until the purge
    // removes it and rewrites the file.
    EXPECT_TRUE(driver.sip_contact_exists("bob", "bob"));
    driver.sip_purge_registry();
    EXPECT_FALSE(driver.sip_contact_exists("bob", "bob"));
    EXPECT_EQ(read_dump().find("<contact>"), std::string::npos);
}

}  // namespace
