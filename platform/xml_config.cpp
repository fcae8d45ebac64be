/*
 * Answers dotted keys from an index built out of an XML file; until a load succeeds, each key
 * yields an empty string.
 */
#include "host/xml_config.h"

#include <cstdarg>

#include "platform/text_format.h"
#include "platform/xml_index.h"

XMLConfig::XMLConfig() = default;

XMLConfig::~XMLConfig() = default;

int XMLConfig::load(std::string file) {
    std::string error;
    std::unique_ptr<XMLConfigIndex> loaded = XMLConfigIndex::load(file, &error);
    if (loaded == nullptr) {
        return -1;
    }
    // Replaced only after a successful load, so a failed reload keeps answering from the earlier
    // document.
    index = std::move(loaded);
    path = std::move(file);
    return 0;
}

std::string XMLConfig::get_value(std::string key) {
    return index == nullptr ? std::string() : index->lookup(key);
}

std::string XMLConfig::get_valuef(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string key = vorn::vformat(format, args);
    va_end(args);
    return get_value(std::move(key));
}
