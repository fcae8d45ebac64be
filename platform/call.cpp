/*
 * Keeps a host call's id, status and properties, and hands its audio to the VORN_CallAudio it
 * creates. One lock guards status and properties; the audio calls do not take it, so a recv that
 * waits for its time does not hold up the other methods.
 */
#include "host/vorn_call.h"

#include "platform/call_audio.h"

VORN_Call::VORN_Call(VORN_Driver *driver, std::string id)
    : driver(driver), id(std::move(id)), audio_(std::make_unique<VORN_CallAudio>()) {}

VORN_Call::~VORN_Call() = default;

std::string VORN_Call::get_id() {
    return id;
}

void VORN_Call::set_property(std::string key, std::string value) {
    std::lock_guard<std::mutex> guard(lock);
    properties[std::move(key)] = std::move(value);
}

// A missing key and an empty value look the same to the caller; looking a key up does not add it.
std::string VORN_Call::get_property(std::string key) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

std::map<std::string, std::string> VORN_Call::get_properties() {
    std::lock_guard<std::mutex> guard(lock);
    return properties;
}

void VORN_Call::set_status(std::string new_status) {
    std::lock_guard<std::mutex> guard(lock);
    status = std::move(new_status);
}

std::string VORN_Call::get_status() {
    std::lock_guard<std::mutex> guard(lock);
    return status;
}

int VORN_Call::recv(char *buf, int size) {
    return audio_->read(buf, size);
}

int VORN_Call::send(char *buf, int size) {
    return audio_->write(buf, size);
}

void VORN_Call::resync() {
    audio_->resync();
}
