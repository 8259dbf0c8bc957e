#include "widgets/WordCapitalization.hpp"

#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tessary::widgets {

namespace {

// Spaces, tabs and line ends, and every other white-space character alike.
bool isDelimiter(UChar32 c) { return u_isUWhiteSpace(c) != 0 || c == 0x09 || c == 0x0A || c == 0x0D; }

}  // namespace

std::string capitalizedWords(std::string_view text) {
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::Locale& root = icu::Locale::getRoot();
    icu::UnicodeString out;
    const int32_t length = source.length();
    int32_t i = 0;
    while (i < length) {
        if (isDelimiter(source.char32At(i))) {
            int32_t next = source.moveIndex32(i, 1);
            out.append(source, i, next - i);
            i = next;
            continue;
        }
        int32_t end = i;
        while (end < length && !isDelimiter(source.char32At(end))) end = source.moveIndex32(end, 1);
        // Title-case the run as one word: its very first character (not the first letter,
        // hence NO_BREAK_ADJUSTMENT) takes its title case, everything after it its lower
        // case, with full mappings in context ("ß" → "Ss", a final sigma stays final).
        icu::UnicodeString word(source, i, end - i);
        word.toTitle(nullptr, root, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
        out.append(word);
        i = end;
    }
    std::string result;
    out.toUTF8String(result);
    return result;
}

}  // namespace tessary::widgets
