// Writes the registry dump coalesced: the registrar marks agents changed and asks for a write;
// with an interval of 0 ms the write happens at once on the caller's thread, else a thread of
// its own writes the latest state, coalescing the requests of up to one interval, so that a
// change is on disk within one interval of the request that follows it, as long as a write
// takes less than half an interval (a change may have to wait for the write in progress). Each
// agent's element is kept as text and rebuilt only when that agent changed, so that a write
// serialises what changed under the global lock and writes the file and renames it outside that
// lock.
//
// Locks, always taken in this order: the global lock, then `file`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class VORN_Driver_SIP;

class DumpWriter {
  public:
    explicit DumpWriter(VORN_Driver_SIP &driver);
    // Ends the thread; what it had not written yet is lost unless flush() ran before.
    ~DumpWriter();
    DumpWriter(const DumpWriter &) = delete;
    DumpWriter &operator=(const DumpWriter &) = delete;

    // Global lock held: the agent's bindings changed, or the agent came or went.
    void changed(const std::string &name);
    // Global lock held: any agent may have changed (a reload, the table changed by hand).
    void changed_all();
    // Global lock held: the elements brought up to date now (after a restore), so that the
    // next write serialises only what changes until then.
    void prepare();
    // Global lock held: the registry is to be written, at once when `interval` is 0, else
    // within `interval` from now.
    void request(std::chrono::milliseconds interval);
    // Writes what was requested and is not written yet, on the calling thread. Takes the
    // global lock.
    void flush();
    // Ends the thread (without the global lock held: the thread may be waiting for it).
    void stop();

  private:
    void run();
    // Global lock and `file` held: the changed agents' elements rebuilt from the table.
    void refresh();
    // `file` held: the dump at `path` from the elements; false when it cannot be written.
    bool write(const std::string &path);
    void report(bool written, const std::string &path);

    VORN_Driver_SIP &driver;

    // Under the global lock.
    std::set<std::string> dirty;  // agents whose element is out of date
    bool all_dirty = true;        // every element is: nothing was written yet
    bool pending = false;         // a write was requested and has not taken the state yet

    // Under `file`: one element per agent of the table, by name (the table's order).
    std::mutex file;
    std::map<std::string, std::string> fragments;

    // The thread's wake-ups, under `state`.
    std::mutex state;
    std::condition_variable wake;
    bool wanted = false;
    bool stopping = false;
    std::chrono::milliseconds interval{0};
    std::chrono::steady_clock::time_point first_request;  // the oldest request not yet taken
    std::chrono::steady_clock::duration last_duration{};  // what the last write took
    std::thread thread;
};
