// Reader of an XML configuration file by dotted key.
//
// A key is a path of element names below the root element joined by dots ("sip.port");
// "name[n]" selects the n-th element of that name among its siblings, counted from 0
// ("agents.item[2].ip"). A value is the element's text as written (entities and CDATA
// decoded, nothing trimmed); a missing element reads as empty text.
#pragma once

#include <memory>
#include <string>

class XMLConfigIndex;

class XMLConfig {
  public:
    XMLConfig();
    ~XMLConfig();
    XMLConfig(const XMLConfig &) = delete;
    XMLConfig &operator=(const XMLConfig &) = delete;

    // Reads and indexes the file; 0 when it was read and is well-formed. A failed load
    // leaves the previous content in place.
    int load(std::string path);

    std::string get_value(std::string key);
    std::string get_valuef(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // The path of the last successful load (empty before one).
    const std::string &get_path() const { return path; }

  private:
    std::string path;
    std::unique_ptr<XMLConfigIndex> index;
};
