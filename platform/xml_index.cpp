#include "platform/xml_index.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/file_read.h"

namespace {

struct ParserFree {
    void operator()(xmlParserCtxt *parser) const {
        xmlFreeDoc(parser->myDoc);  // holds only the declarations of the document type
        xmlFreeParserCtxt(parser);
    }
};
using Parser = std::unique_ptr<xmlParserCtxt, ParserFree>;

// What the declared entities of a document may add to its text and elements, counting each
// element as the bytes of the shortest one ("<a/>"). Without entities a document holds no more
// than its own size, so the index is bounded by the file; a few small entities easily fit in
// the allowance, an entity referenced over and over to expand into gigabytes does not.
constexpr size_t element_bytes = 4;
constexpr size_t entity_allowance = 1 << 20;

// libxml2 checks the text of a CDATA section for every fault of UTF-8 but the overlong forms
// (a character written with more bytes than it needs), which make a document malformed too.
bool has_overlong_utf8(const xmlChar *text, int length) {
    for (int i = 0; i < length; ++i) {
        const unsigned lead = text[i];
        const unsigned next = i + 1 < length ? text[i + 1] : 0;
        if (lead == 0xc0 || lead == 0xc1 || (lead == 0xe0 && next < 0xa0) ||
            (lead == 0xf0 && next < 0x90)) {
            return true;
        }
    }
    return false;
}

std::string parser_error(xmlParserCtxt *parser) {
    const xmlError *last = xmlCtxtGetLastError(parser);
    if (last == nullptr || last->message == nullptr) {
        return "not a well-formed XML document";
    }
    std::string text = last->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return "line " + std::to_string(last->line) + ": " + text;
}

}  // namespace

// Receives the parser's events: each element is appended in document order with its parent;
// text goes to the innermost open element. The parser hands it the builder, not itself, so
// that the parser never falls back on its own entity look-up: the declarations of the document
// type go to libxml2's handlers, but external entities are hidden, so that no file or address
// named by a document is ever read.
class XMLConfigIndex::Builder {
  public:
    Builder(XMLConfigIndex *index, size_t file_size)
        : index(index), budget(file_size + entity_allowance) {}

    static xmlSAXHandler handler() {
        xmlSAXHandler handler{};
        handler.initialized = XML_SAX2_MAGIC;
        handler.startDocument = [](void *self) { xmlSAX2StartDocument(of(self).parser); };
        handler.internalSubset = [](void *self, const xmlChar *name, const xmlChar *external_id,
                                    const xmlChar *system_id) {
            xmlSAX2InternalSubset(of(self).parser, name, external_id, system_id);
        };
        handler.entityDecl = [](void *self, const xmlChar *name, int type, const xmlChar *public_id,
                                const xmlChar *system_id, xmlChar *content) {
            xmlSAX2EntityDecl(of(self).parser, name, type, public_id, system_id, content);
        };
        handler.getEntity = [](void *self, const xmlChar *name) -> xmlEntity * {
            xmlEntity *entity = xmlSAX2GetEntity(of(self).parser, name);
            return entity != nullptr && entity->etype != XML_INTERNAL_GENERAL_ENTITY ? nullptr
                                                                                     : entity;
        };
        handler.getParameterEntity = [](void *self, const xmlChar *name) -> xmlEntity * {
            xmlEntity *entity = xmlSAX2GetParameterEntity(of(self).parser, name);
            return entity != nullptr && entity->etype != XML_INTERNAL_PARAMETER_ENTITY ? nullptr
                                                                                       : entity;
        };
        handler.startElementNs = start;
        handler.endElementNs = end;
        handler.characters = text;
        handler.ignorableWhitespace = text;
        handler.cdataBlock = cdata;
        return handler;
    }

    xmlParserCtxt *parser = nullptr;
    std::vector<uint32_t> parents;  // per element; UINT32_MAX for the root
    bool over_budget = false;
    bool overlong_cdata = false;

  private:
    static Builder &of(void *self) { return *static_cast<Builder *>(self); }

    static void start(void *self, const xmlChar *name, const xmlChar *, const xmlChar *, int,
                      const xmlChar **, int, int, const xmlChar **) {
        Builder &builder = of(self);
        if (!builder.spend(element_bytes)) {
            return;
        }
        const uint32_t element = static_cast<uint32_t>(builder.index->elements.size());
        builder.index->elements.push_back({builder.name_id(name), 0, 0, {}});
        builder.parents.push_back(builder.open.empty() ? UINT32_MAX : builder.open.back());
        builder.open.push_back(element);
    }

    static void end(void *self, const xmlChar *, const xmlChar *, const xmlChar *) {
        Builder &builder = of(self);
        if (!builder.over_budget) {
            builder.open.pop_back();
        }
    }

    static void text(void *self, const xmlChar *text, int length) {
        Builder &builder = of(self);
        if (builder.spend(static_cast<size_t>(length)) && !builder.open.empty()) {
            builder.index->elements[builder.open.back()].text.append(
                reinterpret_cast<const char *>(text), static_cast<size_t>(length));
        }
    }

    static void cdata(void *self, const xmlChar *value, int length) {
        Builder &builder = of(self);
        if (has_overlong_utf8(value, length)) {
            builder.overlong_cdata = true;
            xmlStopParser(builder.parser);
            return;
        }
        text(self, value, length);
    }

    // False, with the parser stopped, once the document has grown past its budget.
    bool spend(size_t bytes) {
        if (!over_budget && bytes > budget) {
            over_budget = true;
            xmlStopParser(parser);
        }
        if (over_budget) {
            return false;
        }
        budget -= bytes;
        return true;
    }

    // The parser hands names out of its dictionary, so a name comes back as the same pointer.
    uint32_t name_id(const xmlChar *name) {
        auto cached = by_pointer.find(name);
        if (cached != by_pointer.end()) {
            return cached->second;
        }
        auto [it, added] = index->names.try_emplace(reinterpret_cast<const char *>(name),
                                                    static_cast<uint32_t>(index->names.size()));
        by_pointer.emplace(name, it->second);
        return it->second;
    }

    XMLConfigIndex *index;
    size_t budget;               // bytes of text and elements still allowed
    std::vector<uint32_t> open;  // the elements not yet closed, innermost last
    std::unordered_map<const xmlChar *, uint32_t> by_pointer;
};

std::unique_ptr<XMLConfigIndex> XMLConfigIndex::load(const std::string &path, std::string *error) {
    // libxml2 must be initialised once before threads use it at the same time.
    static std::once_flag initialised;
    std::call_once(initialised, xmlInitParser);

    // The file is read here rather than by libxml2, whose I/O layer prints its errors itself.
    vorn::RegularFile file(path, error);
    if (!file.is_open()) {
        return nullptr;
    }

    auto index = std::unique_ptr<XMLConfigIndex>(new XMLConfigIndex());
    Builder builder(index.get(), file.size());
    xmlSAXHandler handler = Builder::handler();
    Parser parser(xmlCreatePushParserCtxt(&handler, &builder, nullptr, 0, path.c_str()));
    if (parser == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    builder.parser = parser.get();
    xmlCtxtUseOptions(parser.get(),
                      XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

    char chunk[1 << 16];
    while (true) {
        const ssize_t n = file.read(chunk, sizeof chunk, error);
        if (n < 0) {
            return nullptr;
        }
        const bool failed = xmlParseChunk(parser.get(), chunk, static_cast<int>(n), n == 0) != 0 ||
                            !parser->wellFormed;
        if (builder.over_budget) {
            *error = "entities expand the document beyond its size by more than " +
                     std::to_string(entity_allowance) + " bytes";
            return nullptr;
        }
        if (builder.overlong_cdata) {
            *error = "line " + std::to_string(xmlSAX2GetLineNumber(parser.get())) +
                     ": overlong UTF-8 sequence in a CDATA section";
            return nullptr;
        }
        if (failed) {
            *error = parser_error(parser.get());
            return nullptr;
        }
        if (n == 0) {
            break;
        }
    }
    if (index->elements.empty()) {
        *error = "no root element";
        return nullptr;
    }
    index->group_children(builder.parents);
    return index;
}

// Lays out each element's children as one range of `children`: grouped by parent in document
// order (a counting sort), then ordered by name within each group.
void XMLConfigIndex::group_children(const std::vector<uint32_t> &parents) {
    for (size_t e = 1; e < elements.size(); ++e) {
        ++elements[parents[e]].child_count;
    }
    uint32_t next = 0;
    for (Element &element : elements) {
        element.first_child = next;
        next += element.child_count;
    }
    children.resize(next);
    std::vector<uint32_t> filled(elements.size(), 0);
    for (size_t e = 1; e < elements.size(); ++e) {
        const uint32_t parent = parents[e];
        children[elements[parent].first_child + filled[parent]++] = {elements[e].name,
                                                                     static_cast<uint32_t>(e)};
    }
    const auto by_name = [](const Child &a, const Child &b) { return a.name < b.name; };
    for (const Element &element : elements) {
        auto begin = children.begin() + element.first_child;
        auto end = begin + element.child_count;
        if (!std::is_sorted(begin, end, by_name)) {
            std::stable_sort(begin, end, by_name);
        }
    }
}

int64_t XMLConfigIndex::child(uint32_t parent, std::string_view name, size_t rank) const {
    auto found = names.find(name);
    if (found == names.end()) {
        return -1;
    }
    const uint32_t wanted = found->second;
    const Element &element = elements[parent];
    auto begin = children.begin() + element.first_child;
    auto end = begin + element.child_count;
    auto first = std::lower_bound(
        begin, end, wanted, [](const Child &child, uint32_t name) { return child.name < name; });
    if (static_cast<size_t>(end - first) <= rank || first[rank].name != wanted) {
        return -1;
    }
    return first[rank].element;
}

std::string XMLConfigIndex::lookup(std::string_view key) const {
    if (key.empty()) {
        return {};
    }
    int64_t at = 0;
    while (true) {
        const size_t dot = key.find('.');
        std::string_view step = key.substr(0, dot);
        size_t rank = 0;
        const size_t bracket = step.find('[');
        if (bracket != std::string_view::npos) {
            std::string_view digits = step.substr(bracket + 1);
            if (digits.size() < 2 || digits.back() != ']') {
                return {};
            }
            digits.remove_suffix(1);
            for (char c : digits) {
                if (c < '0' || c > '9' || rank > (SIZE_MAX - 9) / 10) {
                    return {};
                }
                rank = rank * 10 + static_cast<size_t>(c - '0');
            }
            step = step.substr(0, bracket);
        }
        if (step.empty()) {
            return {};
        }
        at = child(static_cast<uint32_t>(at), step, rank);
        if (at < 0) {
            return {};
        }
        if (dot == std::string_view::npos) {
            return elements[at].text;
        }
        key.remove_prefix(dot + 1);
    }
}
