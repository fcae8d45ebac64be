// The VORN_Driver base: host operations, event delivery, call disposal and slot defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/vorn.h"
#include "tests/fixtures/capturing_host.h"
#include "tests/fixtures/wait.h"

namespace {

using namespace std::chrono_literals;
// Runs the base classes of drivers, calls and codecs against a host that records what reaches it.
// Much of it concerns the end of a call: call_destroy2 takes the call out of the driver's map at
// once, and call_dispose deletes it later on the host's thread. Two gates stop that thread at a
// chosen point, BlockingHost before a queued disposal and GatedDriver inside one, to see what
// destroying or retiring the driver does at that moment. The host is declared before the driver so
// that it outlives it.
constexpr auto timeout = 5s;

// The base's destructor is protected, as for a real driver.
class BareDriver : public VORN_Driver {
  public:
    ~BareDriver() = default;
};

// Records each disposal before handing it to the base (which takes the lock and deletes).
class DisposingDriver : public VORN_Driver {
  public:
    ~DisposingDriver() = default;

    void call_dispose(VORN_Call *call) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Kept only to be compared. The base deletes the call right afterwards, so this
            // pointer must not be followed.
            disposed = call;
            dispose_thread = std::this_thread::get_id();
        }
        changed.notify_all();
        // Has to come last. The base takes the global lock, which the test thread may be holding
        // while it sits in wait_disposed; if the recording came after this call, that wait would
        // run into its time limit.
        VORN_Driver::call_dispose(call);
    }

    bool wait_disposed(VORN_Call *call) {
        std::unique_lock<std::mutex> guard(lock);
        // The condition is tested before sleeping, so a disposal that came earlier is not missed.
        // The result is false if the time runs out first.
        return changed.wait_for(guard, timeout, [&] { return disposed == call; });
    }

    std::mutex lock;
    std::condition_variable changed;
    VORN_Call *disposed = nullptr;
    std::thread::id dispose_thread;
};

using CommandSlot = void (VORN_Driver::*)(vorn_map *, vorn_map *);

TEST(DriverBase, CommandSlotsAnswerNotImplemented) {
    vorn::CapturingHost host;
    BareDriver driver;
    struct Slot {
        // Used only to name the slot when a check fails.
        int number;
        CommandSlot slot;
    } slots[] = {
        {4, &VORN_Driver::execute_reload},        {5, &VORN_Driver::execute_call_start},
        {6, &VORN_Driver::execute_call_answer},   {7, &VORN_Driver::execute_call_ringing},
        {8, &VORN_Driver::execute_call_progress}, {9, &VORN_Driver::execute_call_finished},
        {10, &VORN_Driver::execute_call_hold},    {11, &VORN_Driver::execute_call_resume},
        {12, &VORN_Driver::execute_call_dtmf},    {13, &VORN_Driver::execute_call_failed},
        {14, &VORN_Driver::execute_can_call},
    };
    const vorn_map expected{{"_command", "error"}, {"code", "not_implemented"}};
    for (const Slot &slot : slots) {
        vorn_map command{{"call-id", "1"}};
        vorn_map result;
        (driver.*slot.slot)(&command, &result);
        EXPECT_EQ(result, expected) << "slot " << slot.number;
    }
    vorn_map command, result;
    // Unlike the slots above, execute also returns a value: false, along with the same error in
    // the map.
    EXPECT_FALSE(driver.execute(&command, &result));
    EXPECT_EQ(result, expected);
}

TEST(DriverBase, OtherSlotDefaults) {
    vorn::CapturingHost host;
    BareDriver driver;
    EXPECT_EQ(driver.init(), 0);
    EXPECT_EQ(driver.get_driver_name(), "");
    // Filled beforehand to show that the default empties the list and does not merely leave it
    // alone.
    std::vector<std::string> channels{"left over"};
    driver.get_channels_list(&channels);
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(driver.get_init_result(), 0);
    driver.set_init_result(-1);
    EXPECT_EQ(driver.get_init_result(), -1);
}

TEST(DriverBase, LogFormatsAndReachesTheContextAtOnce) {
    vorn::CapturingHost host;
    BareDriver driver;
    driver.vorn_log("warn", "Cannot use payload %d from '%s'", -1, "x");
    // Long enough to be cut short by a formatter that writes into a small fixed buffer.
    const std::string long_text(1000, 'z');
    driver.vorn_log("debug", "%s!", long_text.c_str());
    // Read without draining the host first: a log entry does not wait in the delivery queue as
    // events do.
    EXPECT_TRUE(host.has_log("Cannot use payload -1 from 'x'", "warn"));
    EXPECT_TRUE(host.has_log(long_text + "!", "debug"));
    EXPECT_FALSE(host.has_log(long_text + "!", "info"));
}

TEST(DriverBase, ReloadConfigReadsTheContextFile) {
    vorn::CapturingHost host("<config><sip><port>5061</port></sip></config>");
    BareDriver driver;
    EXPECT_EQ(driver.get_config(), driver.config);
    // Constructing the driver reads no file; until reload_config succeeds, a value reads as empty.
    EXPECT_EQ(driver.config->get_value("sip.port"), "");
    ASSERT_EQ(driver.reload_config(), 0);
    EXPECT_EQ(driver.config->get_value("sip.port"), "5061");

    host.set_config_text("<config><sip><port>5062</port></sip>");  // not well-formed
    EXPECT_NE(driver.reload_config(), 0);
    // A failed reload keeps the values of the last good one, here port 5061, so a broken file does
    // not leave a running driver without settings.
    EXPECT_EQ(driver.config->get_value("sip.port"), "5061");

    host.set_config_path("/nonexistent/vorn.xml");
    EXPECT_NE(driver.reload_config(), 0);
}

TEST(DriverBase, EventsAreCopiedAndDeliveredInOrderWithoutTheLock) {
    vorn::CapturingHost host;
    BareDriver driver;
    {
        // Raised as a driver's event loop raises them, in one hold of the lock: they wake the
        // delivery thread when it ends.
        VORN_GlobalLock lock;
        for (int i = 0; i < 50; ++i) {
            vorn_map event{{"event", "register"}, {"n", int2str(i)}};
            driver.raise_event(&event);
            event["n"] = "changed";  // the driver's map is its own again
            driver.raise_call_event("call-" + int2str(i), "answered");
        }
        driver.raise_event(nullptr);
    }
    {
        VORN_GlobalLock lock;  // delivery must not need it
        ASSERT_TRUE(host.wait_call_event("call-49", "answered", timeout));
    }

    const auto events = host.events();
    ASSERT_EQ(events.size(), 50u);
    const auto call_events = host.call_events();
    ASSERT_EQ(call_events.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(events[i], (vorn_map{{"event", "register"}, {"n", int2str(i)}}));
        EXPECT_EQ(call_events[i].first, "call-" + int2str(i));
    }
}

TEST(DriverBase, CallDestroy2RemovesAtOnceAndDisposesLaterOnTheHostThread) {
    vorn::CapturingHost host;
    DisposingDriver driver;
    // Once it is in the map the call belongs to the driver, and its disposal deletes it. The test
    // must not delete it.
    auto *call = new VORN_Call(&driver, "abc");
    {
        VORN_GlobalLock lock;
        driver.calls["abc"] = call;
        // A key with a null call counts as no call for call_exists, yet call_destroy2 still has to
        // remove the entry.
        driver.calls["null"] = nullptr;
        EXPECT_EQ(driver.get_call("abc"), call);
        EXPECT_TRUE(driver.call_exists("abc"));
        EXPECT_FALSE(driver.call_exists("null"));
        EXPECT_FALSE(driver.call_exists("none"));
        EXPECT_EQ(driver.get_call("none"), nullptr);

        driver.call_destroy2("abc");
        // An unknown id is ignored.
        driver.call_destroy2("none");
        driver.call_destroy2("null");
        EXPECT_FALSE(driver.call_exists("abc"));
        EXPECT_TRUE(driver.calls.empty());
        // The disposal comes while this thread still holds the lock, so it is not made inside
        // call_destroy2 and needs no lock to be delivered.
        ASSERT_TRUE(driver.wait_disposed(call));
        EXPECT_NE(driver.dispose_thread, std::this_thread::get_id());
    }
    // Waits outside the scope of the lock on purpose: the base's call_dispose needs the lock to
    // delete the call, so draining while holding it would deadlock.
    host.drain();
}

TEST(DriverBase, DefaultCallDestroyEndsTheCall) {
    vorn::CapturingHost host;
    DisposingDriver driver;
    auto *call = new VORN_Call(&driver, "x");
    driver.calls["x"] = call;
    // Without an override, call_destroy ends the call in the same way as call_destroy2: out of the
    // map at once, disposed of later.
    driver.call_destroy("x");
    EXPECT_FALSE(driver.call_exists("x"));
    ASSERT_TRUE(driver.wait_disposed(call));
    host.drain();
}

// A context whose event handler waits until released, so that work stays queued.
class BlockingHost : public vorn::CapturingHost {
  public:
    // The gate must open first, or the delivery thread would stay in on_event and stopping it
    // could not finish. Delivery is stopped here and not left to the base class, because on_event
    // uses the members below, which are gone by the time the base's destructor runs.
    ~BlockingHost() override {
        release();
        stop_delivery();
    }
    void on_event(const vorn_map &event) override {
        std::unique_lock<std::mutex> guard(gate_lock);
        entered = true;
        gate.notify_all();
        gate.wait(guard, [&] { return released; });
        // Frees the gate before the recording, so that the base's handler does not run under this
        // lock.
        guard.unlock();
        CapturingHost::on_event(event);
    }
    // Returns once the delivery thread is inside on_event. From then on whatever is queued stays
    // behind that event until release.
    void wait_entered() {
        std::unique_lock<std::mutex> guard(gate_lock);
        gate.wait(guard, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(gate_lock);
        released = true;
        gate.notify_all();
    }

  private:
    std::mutex gate_lock;
    std::condition_variable gate;
    bool entered = false;
    bool released = false;
};

// A driver whose call_dispose waits at a gate kept outside it, so that the driver can be
// destroyed or retired while one of its disposals is being delivered.
struct DisposalGate {
    std::mutex lock;
    std::condition_variable changed;
    // Counts the disposals that have reached the gate, whether or not they were let through. The
    // tests read it to show that one arrived or stayed away.
    int entered = 0;
    // Stays true once set, so later disposals pass without waiting.
    bool open = false;

    void wait_entered(int count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, timeout, [&] { return entered >= count; });
    }
    void let_through() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

class GatedDriver final : public VORN_Driver {
  public:
    // Only a reference is kept: the gate has to outlive the driver, so the tests declare it first.
    explicit GatedDriver(DisposalGate &gate) : gate(gate) {}
    ~GatedDriver() = default;

    // Past the gate it uses nothing of this class: a driver destroyed meanwhile keeps only its
    // base part until the base's destructor has waited for this disposal.
    void call_dispose(VORN_Call *call) override {
        // Both values are fetched before the wait, because the members of this class may be gone
        // after it.
        DisposalGate &passing = gate;
        VORN_Driver *base = this;
        {
            std::unique_lock<std::mutex> guard(passing.lock);
            ++passing.entered;
            passing.changed.notify_all();
            passing.changed.wait(guard, [&] { return passing.open; });
        }
        // The qualified name calls the base's version directly and does not go through virtual
        // dispatch.
        base->VORN_Driver::call_dispose(call);
    }

  private:
    DisposalGate &gate;
};

// Whether `done` gets set within `within`.
bool becomes_true(const std::atomic<bool> &done, std::chrono::milliseconds within) {
    // Serves both ways: with the long limit to expect that something happens, and with 50 ms to
    // expect that it does not.
    return sip_test::wait_until([&] { return done.load(); }, within, 1ms);
}

TEST(DriverBase, DriverGoneBeforeItsDisposalIsNotCalled) {
    BlockingHost host;
    DisposalGate gate;
    // Open from the start, so a disposal that wrongly arrives is counted and does not hang the
    // test.
    gate.open = true;
    auto driver = std::make_unique<GatedDriver>(gate);
    vorn_map event{{"event", "hold-the-queue"}};
    driver->raise_event(&event);
    // The delivery thread must be held in the event before the call is ended; otherwise the
    // disposal could run before the driver is destroyed.
    host.wait_entered();
    driver->calls["late"] = new VORN_Call(driver.get(), "late");
    driver->call_destroy2("late");
    driver.reset();  // the queued disposal must not reach the destroyed driver
    host.release();
    host.drain();
    // The event outlives the driver that raised it, and the queue goes on past the dropped
    // disposal.
    EXPECT_TRUE(host.wait_event("hold-the-queue", timeout).has_value());
    EXPECT_EQ(gate.entered, 0) << "the disposal reached a driver already destroyed";
}

TEST(DriverBase, AudioThreadCallsNeverTakeTheGlobalLock) {
    vorn::CapturingHost host;
    BareDriver driver;
    // A local variable that is not put into the driver's map, so no disposal will try to delete
    // it.
    VORN_Call call(&driver, "c");
    std::atomic<bool> done{false};
    std::thread audio;
    {
        VORN_GlobalLock lock;  // as a command that waits for the audio thread to stop holds it
        audio = std::thread([&] {
            char frame[640] = {};
            vorn_map event{{"event", "call-dtmf"}};
            driver.raise_event(&event);
            driver.raise_call_event("c", "answered");
            call.recv(frame, sizeof frame);
            call.send(frame, 320);
            call.resync();
            done = true;
        });
        // Checked while the lock is still held. If one of the calls needed it, this fails after
        // the time limit; the scope then ends, the thread gets on and the join returns. An
        // assertion that left the test here would destroy a thread not yet joined.
        EXPECT_TRUE(becomes_true(done, timeout));
    }
    audio.join();
}

TEST(DriverBase, DriverEndWaitsForTheDisposalBeingDelivered) {
    vorn::CapturingHost host;
    DisposalGate gate;
    auto *driver = new GatedDriver(gate);
    driver->calls["c"] = new VORN_Call(driver, "c");
    driver->call_destroy2("c");
    // From here a disposal is known to be in progress, so the deletion below has something to wait
    // for.
    gate.wait_entered(1);

    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        // Runs in a thread of its own because it must block until the gate opens, and only the
        // test thread opens it.
        delete driver;
        destroyed = true;
    });
    EXPECT_FALSE(becomes_true(destroyed, 50ms)) << "the driver ended inside its call_dispose";
    gate.let_through();
    destroying.join();
    EXPECT_TRUE(destroyed);
}

TEST(DriverBase, RetiredDriverGetsNoMoreDisposals) {
    vorn::CapturingHost host;
    DisposalGate gate;
    auto driver = std::make_unique<GatedDriver>(gate);
    driver->calls["first"] = new VORN_Call(driver.get(), "first");
    driver->call_destroy2("first");
    gate.wait_entered(1);

    std::atomic<bool> retired{false};
    std::thread retiring([&] {
        // Retiring waits for the disposal in progress, just as the destructor does.
        host.retire_driver(driver.get());
        retired = true;
    });
    EXPECT_FALSE(becomes_true(retired, 50ms)) << "retired while its call_dispose ran";
    gate.let_through();
    retiring.join();

    // Ended calls of a driver being destroyed go with the driver, not through call_dispose.
    driver->calls["second"] = new VORN_Call(driver.get(), "second");
    // The gate is open by now, so a disposal that was still delivered would raise the count to 2.
    driver->call_destroy2("second");
    host.drain();
    EXPECT_EQ(gate.entered, 1);
    // The second call is still the driver's and is released here, while the host exists.
    driver.reset();
}

TEST(Call, PropertiesAndStatusReadBack) {
    vorn::CapturingHost host;
    BareDriver driver;
    VORN_Call call(&driver, "id-1");
    EXPECT_EQ(call.get_id(), "id-1");
    EXPECT_EQ(call.get_driver(), &driver);
    EXPECT_EQ(call.get_property("dir"), "");
    EXPECT_EQ(call.get_status(), "");
    call.set_property("dir", "in");
    // A property set to empty reads the same as one that was not set.
    call.set_property("from", "");
    call.set_property("dir", "out");
    call.set_status("ringing");
    call.set_status("inprogress");
    EXPECT_EQ(call.get_property("dir"), "out");
    EXPECT_EQ(call.get_property("from"), "");
    EXPECT_EQ(call.get_status(), "inprogress");
}

TEST(Call, PropertiesAreSafeFromManyThreads) {
    vorn::CapturingHost host;
    BareDriver driver;
    VORN_Call call(&driver, "id");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                // Each thread has its own key, while all four share the status and read k0, so
                // reads and writes of the same data overlap.
                call.set_property("k" + int2str(t), int2str(i));
                call.set_status(int2str(i));
                (void)call.get_property("k0");
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < 4; ++t) {
        // The last pass of each thread writes 999; anything else means a lost write.
        EXPECT_EQ(call.get_property("k" + int2str(t)), "999");
    }
}

TEST(Codec, SetBitrateIsStored) {
    class NullCodec : public VORN_Codec {
      public:
        // Neither method is called here: the bitrate is kept by the base, which starts it at 0.
        int encode(char *, int, char *, int) override { return 0; }
        int decode(char *, int, char *, int) override { return 0; }
    } codec;
    EXPECT_EQ(codec.get_bitrate(), 0u);
    codec.set_bitrate(16000);
    EXPECT_EQ(codec.get_bitrate(), 16000u);
}

}  // namespace
