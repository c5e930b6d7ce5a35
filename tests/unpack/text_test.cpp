/*
 * Checks the text the tool puts out: names made fit for a terminal, ratios, attribute letters and
 * JSON. Bytes that are not valid UTF-8 become U+FFFD in both plain and JSON text, while control
 * characters become '?' in one and escapes in the other.
 */
#include <gtest/gtest.h>

#include "unpack/json.h"
#include "unpack/text.h"

TEST(UnpackText, ControlCharactersNeverReachTheTerminal) {
    // The literal is split after \x07 because a hex escape would otherwise take in the following b
    // as another digit.
    EXPECT_EQ(unpack::printable("a\x1b]0;title\x07" "b"), "a?]0;title?b");
    EXPECT_EQ(unpack::printable("line\nbreak\r\t"), "line?break??");
    EXPECT_EQ(unpack::printable("c1 \xC2\x9B" "2J"), "c1 ?2J");      // U+009B, the 8-bit CSI
    EXPECT_EQ(unpack::printable("caf\xC3\xA9"), "caf\xC3\xA9");       // valid UTF-8 stays
    EXPECT_EQ(unpack::printable("bad \x9B byte"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(unpack::printable("cut \xE2\x82"), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(unpack::printable("overlong \xC0\xAF"), "overlong \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnpackText, RatiosAndAttributeLetters) {
    // The ratio is held in thousandths and rounded to the nearest: 2/3 gives 667, shown as 0.667.
    // An original size of 0 gives 0 instead of a division by zero.
    struct {
        uint64_t compressed, original;
        const char* shown;
    } ratios[] = {
        {0, 0, "0.000"}, {5, 0, "0.000"}, {1, 1, "1.000"}, {1, 3, "0.333"}, {2, 3, "0.667"},
        {500000000, 500000000, "1.000"}, {70000, 1000, "70.000"},  // no 16-bit wrap
        {4000000000ull, 8000000000ull, "0.500"},                      // totals past 32 bits
    };
    for (const auto& r : ratios)
        EXPECT_EQ(unpack::ratio_text(unpack::ratio_thousandths(r.compressed, r.original)), r.shown)
            << r.compressed << "/" << r.original;
    // The last letter is never a dash: R for read-only, otherwise W.
    EXPECT_EQ(unpack::attribute_letters(0), "---W");
    EXPECT_EQ(unpack::attribute_letters(0x27), "ASHR");
    EXPECT_EQ(unpack::attribute_letters(0x20), "A--W");
}

TEST(UnpackJson, StringsAreValidAndEscaped) {
    EXPECT_EQ(unpack::json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(unpack::json_string("\n\t\x01\x7f"), "\"\\n\\t\\u0001\\u007f\"");
    EXPECT_EQ(unpack::json_string("\xC2\x9B"), "\"\\u009b\"");
    EXPECT_EQ(unpack::json_string("\xFF"), "\"\xEF\xBF\xBD\"");
    EXPECT_EQ(unpack::json_string("caf\xC3\xA9"), "\"caf\xC3\xA9\"");

    // Members come out in the order they were added, and json_end supplies the closing brace.
    unpack::JsonObject o;
    unpack::json_add(o, "name", "x");
    unpack::json_add(o, "size", int64_t(42));
    unpack::json_add(o, "ok", true);
    unpack::json_add_null(o, "error");
    EXPECT_EQ(unpack::json_end(o), "{\"name\": \"x\", \"size\": 42, \"ok\": true, \"error\": null}");
}
