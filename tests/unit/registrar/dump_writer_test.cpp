// The dump written coalesced: many requests within an interval are one write of the latest
// state, what is pending is written before a reload reads the agents and at quit. The writes
// are counted as the file system reports the dump renamed into its folder.
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>

#include "tests/fixtures/wait.h"
#include "tests/unit/registrar/registrar_fixture.h"

namespace {

using namespace std::chrono_literals;

// Counts the renames of `name` into `folder` from its making on.
class RenameCounter {
  public:
    RenameCounter(const std::string &folder, const std::string &name) : name(name) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO), 0);
    }
    ~RenameCounter() { close(fd); }
    int count() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                renames += event->len > 0 && name == event->name ? 1 : 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return renames;
    }

  private:
    std::string name;
    int fd = -1;
    int renames = 0;
};

class DumpWriting : public RegistrarTest {
  protected:
    void bind_renewed(const std::string &key, uint32_t cseq) {
        sip_contact_entry_t binding;
        binding.username = key;
        binding.callid = "call-" + key;
        binding.cseq = cseq;
        binding.ip = "10.0.0.5";
        binding.expire = static_cast<int32_t>(clock_now + 60);
        driver.sip_store_binding(driver.aor_table.at("bob"), binding);
        driver.sip_dump_registry();
    }
    bool dump_holds(const std::string &text) { return read_dump().find(text) != std::string::npos; }
};

TEST_F(DumpWriting, ManyRequestsWithinAnIntervalAreOneWriteOfTheLatestState) {
    write_interval = "500";
    configure(agent_item("bob", {}));
    RenameCounter renames(folder.path, "registry.xml");
    {
        VORN_GlobalLock lock;  // as the event loop holds it
        for (uint32_t cseq = 1; cseq <= 50; ++cseq) {
            bind_renewed("desk", cseq);
            bind_renewed("phone" + std::to_string(cseq % 5), cseq);
        }
    }
    ASSERT_TRUE(sip_test::wait_until([&] { return renames.count() > 0; }, 5s));
    EXPECT_TRUE(
        dump_holds("<username>desk</username>\n\t\t\t\t<callid>call-desk</callid>\n"
                   "\t\t\t\t<cseq>50</cseq>"))
        << read_dump();
    for (int n = 0; n < 5; ++n) {
        EXPECT_TRUE(dump_holds("<username>phone" + std::to_string(n) + "</username>"));
    }
    // A burst far shorter than the interval: the first request's write goes at once (the
    // writer knows no write's length yet), and the rest of the burst makes one more.
    std::this_thread::sleep_for(1s);
    EXPECT_LE(renames.count(), 2);
    // Nothing changed since: nothing more is written.
    std::this_thread::sleep_for(1s);
    EXPECT_LE(renames.count(), 2);
}

TEST_F(DumpWriting, PendingChangesAreWrittenBeforeAReloadRestoresTheFile) {
    configure(agent_item("bob", {}));  // one write per request, at once
    bind_renewed("desk", 1);
    ASSERT_TRUE(dump_holds("<cseq>1</cseq>"));

    write_interval = "600000";  // nothing written by the writer during the test
    configure(agent_item("bob", {}));
    bind_renewed("desk", 2);
    EXPECT_FALSE(dump_holds("<cseq>2</cseq>"));
    configure(agent_item("bob", {}) + agent_item("carol", {}));
    // The restore read the file written just before it, not the older one.
    EXPECT_EQ(driver.aor_table.at("bob").contacts.at("desk").cseq, 2u);
    EXPECT_TRUE(dump_holds("<cseq>2</cseq>"));
    // A reload with nothing pending writes nothing.
    RenameCounter renames(folder.path, "registry.xml");
    configure(agent_item("bob", {}) + agent_item("carol", {}));
    EXPECT_EQ(renames.count(), 0);
}

TEST_F(DumpWriting, PendingChangesAreWrittenAtQuit) {
    write_interval = "600000";
    configure(agent_item("bob", {}));
    auto quitting = std::make_unique<VORN_Driver_SIP>();
    ASSERT_EQ(quitting->reload_config(), 0);
    quitting->reload_agents();
    sip_contact_entry_t binding;
    binding.username = "desk";
    binding.ip = "10.0.0.5";
    quitting->sip_store_binding(quitting->aor_table.at("bob"), binding);
    quitting->sip_dump_registry();
    EXPECT_EQ(read_dump(), "");
    quitting.reset();
    EXPECT_TRUE(dump_holds("<username>desk</username>")) << read_dump();
}

}  // namespace
