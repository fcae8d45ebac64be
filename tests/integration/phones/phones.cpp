/*
 * Runs baresip and linphonec as child processes and turns what they print and record into things a
 * test can wait for or measure. The constructors write the tone and the configuration, so start()
 * finds them in the phone's folder. Input reaches baresip through a pipe and linphonec through
 * linphonecsh, while output comes back through log files that are polled until a text appears.
 * Recordings take one path for both phones: samples_of() repairs a copy of the WAV file and reads
 * that.
 */
#include "tests/integration/phones/phones.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/wav_file.h"
#include "tests/fixtures/ports.h"
#include "tests/fixtures/tone_analysis.h"
#include "tests/fixtures/wait.h"

namespace phones {

namespace {

using namespace std::chrono_literals;

// Long enough for any test: baresip ends a call when its audio file ends.
constexpr int tone_seconds = 300;

void write_tone(const std::string &path, double frequency) {
    sip_test::write_tone_wav(path, frequency, 8000, 1, tone_seconds);
}

// linphonec writes the sizes of its WAV file's header when it closes the file, which may come
// after the call has ended: the data chunk is then taken as running to the end of the file.
std::vector<int16_t> samples_of(const std::string &path, std::string *why) {
    std::string bytes = sip_test::read_file(path);
    const size_t data = bytes.find("data");
    if (bytes.compare(0, 4, "RIFF") == 0 && data != std::string::npos && data + 8 <= bytes.size()) {
        // The size counts what follows the chunk's 8-byte head, rounded down to whole 16-bit
        // samples: a file of 1045 bytes with "data" at 36 leaves 1001, so 1000 is stored, lowest
        // byte first.
        const uint32_t size = static_cast<uint32_t>((bytes.size() - data - 8) & ~size_t{1});
        for (int i = 0; i < 4; ++i) {
            bytes[data + 4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
        // The repair goes to a copy, since the phone may still have the original open.
        std::ofstream(path + ".fixed", std::ios::binary) << bytes;
    }
    std::vector<int16_t> samples;
    std::string error;
    if (!vorn::read_wav(path + ".fixed", &samples, &error) && why != nullptr) {
        *why = error;
    }
    return samples;
}

// Its console redraws the status line with carriage returns: lines are what it meant.
std::string readable(std::string text) {
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

}  // namespace

BaresipPhone::BaresipPhone(std::string folder_path, Account account_of,
                           std::vector<std::string> contacts)
    : folder(std::move(folder_path)), account(std::move(account_of)) {
    std::filesystem::create_directories(folder + "/recordings");
    // Chosen once per object, so a phone that is killed and started again listens at the same
    // address and port.
    sip_port = sip_test::free_udp_port(account.address);
    write_tone(folder + "/tone.wav", account.tone);
    const std::string host = "127.0.0.1:" + std::to_string(account.host_port);
    // The sndfile filter keeps what the call sent and heard as WAV files; the player itself
    // plays into nothing.
    std::ofstream(folder + "/config")
        << "sip_listen\t" << account.address << ":" << sip_port << "\n"
        << "module_path\t/usr/lib/baresip/modules\n"
        << "module\tstdio.so\n"
        << "module\tg711.so\n"
        << "module\taufile.so\n"
        << "module\tsndfile.so\n"
        << "module_tmp\taccount.so\n"
        << "module_app\tmenu.so\n"
        << "module_app\tcontact.so\n"
        << "statmode_default\toff\n"
        << "audio_source\taufile," << folder << "/tone.wav\n"
        << "audio_player\taufile,/dev/null\n"
        << "snd_path\t" << folder << "/recordings\n";
    std::ofstream(folder + "/accounts") << "<sip:" << account.user << "@" << host
                                        << ">;auth_pass=" << account.password << ";regint=600\n";
    // Each contact's address is at the host, so a chat message goes to vorn-host for relaying and
    // not straight to the other phone.
    std::ofstream list(folder + "/contacts");
    for (const std::string &contact : contacts) {
        list << "\"" << contact << "\" <sip:" << contact << "@" << host << ">\n";
    }
}

BaresipPhone::~BaresipPhone() {
    if (keys >= 0) {
        close(keys);
    }
}

// For a restart kill() has to come first: the new process is created before the assignment
// destroys the old one, and both would want the same SIP port.
void BaresipPhone::start() {
    if (keys >= 0) {
        close(keys);
    }
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return;
    }
    keys = pipe_ends[1];
    // Appending keeps the output of earlier runs, so after a restart wait_log() can also match
    // text from before it.
    const int out = open((folder + "/baresip.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // -t ends it should the test die before its kill.
    process = std::make_unique<sip_test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/baresip", "-f", folder, "-n", account.address, "-t",
                                 "120"},
        sip_test::ChildProcess::Streams{pipe_ends[0], out, out});
    // Left open here, the read end would keep the pipe alive after baresip has gone, and press()
    // would go on writing to nobody.
    close(pipe_ends[0]);
    close(out);
}

void BaresipPhone::kill() {
    // The check on the pid matters: the system's kill() with 0 or -1 would signal the test's own
    // process group or every process it may reach.
    if (process && process->pid() > 0) {
        ::kill(process->pid(), SIGKILL);
        // Waits for the end so that the port is released before a start() that follows.
        process->wait(5s);
    }
}

void BaresipPhone::press(const std::string &text) {
    // A failed or short write gives up the pipe: later calls do nothing until start() opens a new
    // one.
    if (keys >= 0 && write(keys, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(keys);
        keys = -1;
    }
}

std::string BaresipPhone::log() const {
    return readable(sip_test::read_file(folder + "/baresip.log"));
}

bool BaresipPhone::wait_log(const std::string &text, std::chrono::milliseconds timeout) const {
    return sip_test::wait_until([&] { return log().find(text) != std::string::npos; }, timeout,
                                50ms);
}

std::vector<int16_t> BaresipPhone::heard(std::string *why) const {
    std::string newest;
    // The directory is listed in no fixed order, so the greatest name has to be sought.
    for (const auto &entry : std::filesystem::directory_iterator(folder + "/recordings")) {
        const std::string name = entry.path().string();
        if (name.ends_with("-dec.wav") && name > newest) {  // named by their start time
            newest = name;
        }
    }
    if (newest.empty() && why != nullptr) {
        *why = "no recording";
    }
    return newest.empty() ? std::vector<int16_t>() : samples_of(newest, why);
}

LinphonePhone::LinphonePhone(std::string folder_path, Account account_of)
    : folder(std::move(folder_path)), account(std::move(account_of)) {
    // Its database and caches go below HOME.
    std::filesystem::create_directories(folder + "/.local/share/linphone");
    // The port is kept only in linphonerc; audio goes two above it, so 40000 gives 40002.
    const int port = sip_test::free_udp_port(account.address);
    write_tone(folder + "/tone.wav", account.tone);
    std::ofstream(folder + "/linphonerc")
        << "[sip]\nsip_port=" << port
        << "\nsip_tcp_port=0\nsip_tls_port=0\nbind_address=" << account.address
        << "\ndefault_proxy=0\n"
        << "[rtp]\naudio_rtp_port=" << port + 2 << "\n"
        << "[sound]\nechocancellation=0\n"
        << "[proxy_0]\nreg_proxy=<sip:127.0.0.1:" << account.host_port
        << ">\nreg_identity=sip:" << account.user
        << "@127.0.0.1\nreg_expires=600\nreg_sendregister=1\n"
        << "[auth_info_0]\nusername=" << account.user << "\npasswd=" << account.password
        << "\nrealm=vorn\ndomain=127.0.0.1\n";
}

LinphonePhone::~LinphonePhone() {
    // The command socket is shared per user, so quit is sent only if this object has a process of
    // its own.
    if (process && process->pid() > 0) {
        command("quit");
        process->wait(5s);
    }
}

void LinphonePhone::start() {
    // Without a terminal it reads its commands from the socket that --pipe opens.
    process = std::make_unique<sip_test::ChildProcess>(
        std::vector<std::string>{"env", "HOME=" + folder, "linphonec", "--pipe", "-c",
                                 folder + "/linphonerc"},
        folder + "/linphonec.log");
    // The socket may not be open yet, so the command is repeated until linphonec confirms it; play
    // and record depend on this mode.
    wait_answer("soundcard use files", "Using wav files", 10s);
}

std::string LinphonePhone::command(const std::string &line) {
    const std::string answer = folder + "/answer.txt";
    sip_test::run_program({"linphonecsh", "generic", line}, 10s, answer);
    return sip_test::read_file(answer);
}

bool LinphonePhone::wait_answer(const std::string &line, const std::string &text,
                                std::chrono::milliseconds timeout) {
    // Each try sends the line again, so it must be a command that can be repeated without harm;
    // the pause of 200 ms allows for the program started each time.
    return sip_test::wait_until([&] { return command(line).find(text) != std::string::npos; },
                                timeout, 200ms);
}

std::string LinphonePhone::log() const {
    return sip_test::read_file(folder + "/linphonec.log");
}

bool LinphonePhone::wait_log(const std::string &text, std::chrono::milliseconds timeout) const {
    return sip_test::wait_until([&] { return log().find(text) != std::string::npos; }, timeout,
                                50ms);
}

void LinphonePhone::play_and_record() {
    command("play " + folder + "/tone.wav");
    command("record " + folder + "/heard.wav");
}

std::vector<int16_t> LinphonePhone::heard(std::string *why) const {
    return samples_of(folder + "/heard.wav", why);
}

}  // namespace phones
