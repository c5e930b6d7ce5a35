// The Windows host's text conversions and its closing-key decision, tested
// on every host (wine shows neither a real console nor an Explorer start).
#include <gtest/gtest.h>

#include "platform/host_text.h"

namespace {

// Stands in for the DOS code page: byte b becomes U+E000 + b, so a test sees
// which bytes were taken one by one.
char16_t marked(uint8_t b) { return char16_t(0xE000 + b); }

}  // namespace

TEST(HostText, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"-gp\u00e4ssw\u00f6rd", "-gp\xc3\xa4ssw\xc3\xb6rd"},
        {u"C:\\J\u00f6rg\\", "C:\\J\xc3\xb6rg\\"},
        {u"\u30d5\u30a1\u30a4\u30eb*.*", "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab*.*"},
        {u"\U0001F600.bin", "\xf0\x9f\x98\x80.bin"},
        {std::u16string(1, char16_t(0xD83D)) + u"x", "\xef\xbf\xbdx"},  // a high surrogate alone
        {std::u16string(1, char16_t(0xDE00)), "\xef\xbf\xbd"},          // a low one alone
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_of_utf16(c.in.data(), c.in.size()), c.out);
}

TEST(HostText, Utf8ToUtf16TakesWhatIsNotUtf8ByteByByte) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"plain", u"plain"},
        {"\xc3\x9c" "ber.txt", u"\u00dcber.txt"},
        {"\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab \xf0\x9f\x98\x80.bin", u"\u30d5\u30a1\u30a4\u30eb \U0001F600.bin"},
        {"\x81" "BER.TXT", u"\uE081BER.TXT"},            // a DOS name (CP437 u-umlaut)
        {"\xc0\x80", u"\uE0C0\uE080"},                    // overlong
        {"\xed\xa0\x80", u"\uE0ED\uE0A0\uE080"},          // a surrogate's code
        {"\xf4\x90\x80\x80", u"\uE0F4\uE090\uE080\uE080"},  // beyond U+10FFFF
        {"\xe3\x83", u"\uE0E3\uE083"},                    // cut short at the end
        {"a\xe3\x83" "b", u"a\uE0E3\uE083b"},             // cut short before more text
    };
    for (const Case& c : cases) EXPECT_EQ(utf16_of_utf8(c.in.data(), c.in.size(), marked), c.out) << c.in;
}

TEST(HostText, OnlyAWindowOfItsOwnWaitsForAKey) {
    struct Case {
        unsigned processes;
        bool console, wrote, broken, wait;
    } cases[] = {
        {1, true, true, false, true},    // started from Explorer
        {2, true, true, false, false},   // from a command prompt, which keeps the window
        {0, false, true, false, false},  // no console at all
        {1, false, true, false, false},  // output redirected
        {1, true, false, false, false},  // nothing shown (all output went to NUL)
        {1, true, true, true, false},    // ended by a break or a closed window
    };
    for (const Case& c : cases)
        EXPECT_EQ(console_wait_wanted(c.processes, c.console, c.wrote, c.broken), c.wait)
            << c.processes << c.console << c.wrote << c.broken;
}
