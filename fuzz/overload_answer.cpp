// Fuzz target: the 503 the SIP layer builds for a request it sheds unparsed, from the
// datagram's own lines (any datagram, as it comes from the socket). An answer made goes to a
// port there is and carries the request's Call-ID and CSeq as they were written; its header
// section ends at its end, so that nothing the request wrote can become a body or a header of
// its own. The answer copies what the request wrote, so garbage in a header comes back as it
// was: that osip parses the answer is not a property of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "sipua/header_lines.h"
#include "sipua/overload_answer.h"

namespace {

// The value of the first header of either name in `section`, empty when none.
std::string_view value_of(const sipua::HeaderSection &section, const char *full,
                          const char *compact) {
    for (const sipua::HeaderLine &header : section.headers) {
        if (sipua::equal_ignoring_case(header.name, full) ||
            sipua::equal_ignoring_case(header.name, compact)) {
            return header.value;
        }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view datagram(reinterpret_cast<const char *>(data), size);
    const sipua::HeaderSection request = sipua::split_headers(datagram);
    sipua::OverloadAnswer answer;
    if (!sipua::overload_answer(request, "127.0.0.9", 5070, "vorn-fuzz", 42, answer)) {
        return 0;
    }
    require_property(answer.port > 0 && answer.port <= 65535, "the answer goes to a port");
    const std::string &text = answer.text;
    require_property(text.find("\r\n\r\n") == text.size() - 4,
                     "the answer's header section ends at its end");
    const sipua::HeaderSection answered = sipua::split_headers(text);
    require_property(value_of(answered, "Call-ID", "i") == value_of(request, "Call-ID", "i"),
                     "the answer carries the request's Call-ID");
    require_property(value_of(answered, "CSeq", nullptr) == value_of(request, "CSeq", nullptr),
                     "the answer carries the request's CSeq");
    return 0;
}
