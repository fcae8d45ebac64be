// The file name of a call's recording, made from its call id. A call id is the Call-ID a peer
// chose, so it is encoded rather than trusted: letters, digits and '_' stay, '-' stays except
// as the first character, every other byte becomes '%' and two upper-case hexadecimal digits;
// ".wav" follows. The name thus never leaves its folder ('/' and '.' are encoded), never names
// a hidden file or one that reads like an option, and two call ids never share a name.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Empty when the call id gives no usable name: it is empty, or its name would be longer than a
// file name may be (255 bytes).
std::string recording_file_name(std::string_view call_id);

}  // namespace vorn
