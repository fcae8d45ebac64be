// The registry dump's writer and its thread.
#include "registrar/dump_writer.h"

#include "driver/driver_sip.h"
#include "registrar/dump_file.h"
#include "registrar/dump_text.h"

DumpWriter::DumpWriter(VORN_Driver_SIP &driver) : driver(driver) {}

DumpWriter::~DumpWriter() {
    stop();
}

void DumpWriter::changed(const std::string &name) {
    if (!all_dirty) {
        dirty.insert(name);
    }
}

void DumpWriter::changed_all() {
    all_dirty = true;
    dirty.clear();
}

void DumpWriter::prepare() {
    std::lock_guard<std::mutex> written(file);
    refresh();
}

void DumpWriter::request(std::chrono::milliseconds wait) {
    pending = true;
    std::unique_lock<std::mutex> lock(state);
    if (wait.count() <= 0 || stopping) {
        lock.unlock();
        flush();
        return;
    }
    if (!thread.joinable()) {
        thread = std::thread(&DumpWriter::run, this);
    }
    // Once per write, or when a reload changed the interval: other changes only join the write
    // the thread already waits to make.
    const bool wake_thread = !wanted || wait != interval;
    interval = wait;
    if (!wanted) {
        wanted = true;
        first_request = std::chrono::steady_clock::now();
    }
    if (wake_thread) {
        wake.notify_one();
    }
}

void DumpWriter::flush() {
    VORN_GlobalLock lock;
    // Taken even with nothing pending: a write the thread has under way must be on disk when
    // this returns, or a reload's restore would read the file from before it.
    std::lock_guard<std::mutex> written(file);
    if (!pending) {
        return;
    }
    refresh();
    pending = false;
    const std::string path = driver.config->get_value("registry.file");
    report(write(path), path);
}

void DumpWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(state);
        stopping = true;
        wake.notify_one();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

void DumpWriter::run() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(state);
    for (;;) {
        wake.wait(lock, [this] { return wanted || stopping; });
        // Changes wait for the ones that follow them, but are on disk within one interval of
        // the first: the write starts early enough for one as long as the last one. The first
        // write goes at once, as nothing tells yet how long one takes.
        if (last_duration.count() > 0) {
            const auto start = first_request + interval - 2 * last_duration;
            wake.wait_until(lock, start, [this] { return stopping; });
        }
        if (stopping) {
            return;
        }
        wanted = false;
        lock.unlock();

        const auto began = Clock::now();
        std::unique_lock<std::mutex> written;
        std::string path;
        {
            VORN_GlobalLock global;
            if (pending) {
                // Free: a flush holds the global lock for as long as it holds `file`.
                written = std::unique_lock<std::mutex>(file);
                refresh();
                pending = false;
                path = driver.config->get_value("registry.file");
            }
        }
        if (written.owns_lock()) {
            const bool ok = write(path);
            written.unlock();
            report(ok, path);
        }
        lock.lock();
        last_duration = std::chrono::duration_cast<Clock::duration>(Clock::now() - began);
    }
}

void DumpWriter::refresh() {
    const auto &table = driver.aor_table;
    if (all_dirty) {
        fragments.clear();
        for (const auto &[name, agent] : table) {
            fragments.emplace_hint(fragments.end(), name, agent_fragment(name, agent));
        }
        all_dirty = false;
        return;
    }
    for (const std::string &name : dirty) {
        const auto agent = table.find(name);
        if (agent == table.end()) {
            fragments.erase(name);
        } else {
            fragments[name] = agent_fragment(name, agent->second);
        }
    }
    dirty.clear();
}

bool DumpWriter::write(const std::string &path) {
    DumpFile out(path);
    out.append(dump_head);
    for (const auto &[name, fragment] : fragments) {
        out.append(fragment);
    }
    out.append(dump_tail);
    return out.commit();
}

void DumpWriter::report(bool written, const std::string &path) {
    if (!written) {
        driver.vorn_log("error", "Cannot create file '%s'", path.c_str());
    }
}
