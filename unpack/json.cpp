/*
 * Builds JSON text by appending to a string. A JsonObject starts as "{", and each json_add turns
 * its value into JSON form and passes it to json_add_raw, where json_key first puts the comma and
 * the quoted key. json_end closes the object, so it is called once, after the last member.
 */
#include "unpack/json.h"

#include <cstdio>

#include "unpack/text.h"

namespace unpack {

std::string json_string(const std::string& s) {
    std::string v = utf8_valid(s);
    std::string out = "\"";
    out.reserve(v.size() + 2);
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        unsigned char next = i + 1 < v.size() ? static_cast<unsigned char>(v[i + 1]) : 0;
        unsigned control = 0x100;  // none
        if (c < 0x20 || c == 0x7F) control = c;
        // C1 controls (U+0080-U+009F) are valid JSON but not for a terminal.
        if (c == 0xC2 && next >= 0x80 && next < 0xA0) {
            control = next;
            ++i;
        }
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (control < 0x100) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", control);
            out += buf;
        } else {
            out += v[i];
        }
    }
    return out + "\"";
}

void json_key(JsonObject& o, const char* key) {
    if (!o.empty) o.text += ", ";
    o.empty = false;
    o.text += json_string(key);
    o.text += ": ";
}

void json_add_raw(JsonObject& o, const char* key, const std::string& json) {
    json_key(o, key);
    o.text += json;
}

void json_add(JsonObject& o, const char* key, const std::string& value) { json_add_raw(o, key, json_string(value)); }
// Without this overload a string literal would pick the bool one, as a built-in conversion beats
// building a std::string.
void json_add(JsonObject& o, const char* key, const char* value) { json_add_raw(o, key, json_string(value)); }
void json_add(JsonObject& o, const char* key, int64_t value) { json_add_raw(o, key, std::to_string(value)); }
void json_add(JsonObject& o, const char* key, bool value) { json_add_raw(o, key, value ? "true" : "false"); }
void json_add_null(JsonObject& o, const char* key) { json_add_raw(o, key, "null"); }

std::string json_end(JsonObject& o) {
    o.text += "}";
    return o.text;
}

}  // namespace unpack
