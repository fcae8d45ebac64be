// Real phones beside vorn-host on loopback, each in a configuration folder of its own: baresip
// (its console on a pipe) and linphonec (its command socket, reached with linphonecsh). Each
// registers as an agent with digest, sends a tone of its own into its calls and records what
// it hears, so that a test can tell whose audio reached whom.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/child_process.h"

namespace phones {

// What a phone of a test needs to know of its account and its host.
struct Account {
    std::string user;      // the agent's name
    std::string password;  // its digest password
    std::string address;   // the phone's own loopback address
    int host_port = 0;     // vorn-host's SIP port on 127.0.0.1
    double tone = 0;       // the frequency (Hz) it sends into its calls
};

class BaresipPhone {
  public:
    // `folder` (created) holds its configuration, its tone and its recordings; `contacts` are
    // the names it may send chat messages to (the first is its current contact).
    BaresipPhone(std::string folder, Account account, std::vector<std::string> contacts = {});
    ~BaresipPhone();
    BaresipPhone(const BaresipPhone &) = delete;
    BaresipPhone &operator=(const BaresipPhone &) = delete;

    void start();
    // Killed at once, unregistering nothing: a phone that crashes.
    void kill();
    // Keys or a command line ("/dial ...\n") at its console.
    void press(const std::string &keys);
    // Whether its output holds `text` (seen so far, or within the time-out).
    bool wait_log(const std::string &text, std::chrono::milliseconds timeout) const;
    std::string log() const;
    // What it heard in its last call (its decoder's output); empty, with the reason in `why`,
    // when there is none.
    std::vector<int16_t> heard(std::string *why = nullptr) const;
    const std::string folder;

  private:
    const Account account;
    std::unique_ptr<sip_test::ChildProcess> process;
    int keys = -1;
    int sip_port = 0;
};

// linphonec listens on one command socket per user of the machine: one runs at a time.
class LinphonePhone {
  public:
    LinphonePhone(std::string folder, Account account);
    ~LinphonePhone();
    LinphonePhone(const LinphonePhone &) = delete;
    LinphonePhone &operator=(const LinphonePhone &) = delete;

    // Started with its sound card replaced by files: its tone in, its recording out.
    void start();
    // A command of its console; what it answered.
    std::string command(const std::string &line);
    // Whether its answer to `line` holds `text` within the time-out, asked again and again.
    bool wait_answer(const std::string &line, const std::string &text,
                     std::chrono::milliseconds timeout);
    bool wait_log(const std::string &text, std::chrono::milliseconds timeout) const;
    std::string log() const;
    // After its call: plays its tone into it and records what it hears.
    void play_and_record();
    std::vector<int16_t> heard(std::string *why = nullptr) const;
    const std::string folder;

  private:
    const Account account;
    std::unique_ptr<sip_test::ChildProcess> process;
};

}  // namespace phones
