// The index behind XMLConfig: every element of a document with its own text, its children
// kept sorted by name (document order within a name), so that one step of a key ("item[2]")
// is a hash look-up of the name and a binary search among the children, never a walk over
// the siblings. Built in one streaming pass over the file, without a document tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class XMLConfigIndex {
  public:
    // The index of an XML file, or null with the reason in `error` (the system's error text,
    // or the parser's with its line: "line 3: Opening and ending tag mismatch: a line 2 and b").
    // Entities declared in the document are decoded; external ones are refused, never read.
    static std::unique_ptr<XMLConfigIndex> load(const std::string &path, std::string *error);

    // The text of the element a key names (steps joined by dots, each a name with an optional
    // "[n]"), or empty when there is none or the key is malformed.
    std::string lookup(std::string_view key) const;

  private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    struct Element {
        uint32_t name;
        uint32_t first_child = 0;  // into `children`
        uint32_t child_count = 0;
        std::string text;
    };
    class Builder;

    struct Child {
        uint32_t name;  // a copy of the element's, so that a search stays within `children`
        uint32_t element;
    };

    int64_t child(uint32_t parent, std::string_view name, size_t rank) const;
    void group_children(const std::vector<uint32_t> &parents);

    std::vector<Element> elements;  // in document order; [0] is the root
    std::vector<Child> children;    // per element a range, sorted by name then document order
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> names;
};
