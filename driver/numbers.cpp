/*
 * Reads a number in one pass over blanks, sign and digits, ignoring whatever follows the digits.
 */
#include "driver/numbers.h"

#include <cctype>
#include <climits>

int read_number(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Capped at 2147483648, the magnitude of INT_MIN, after each digit, so long input cannot
        // overflow: "-99999999999" gives -2147483648.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        return static_cast<int>(-value);
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}
