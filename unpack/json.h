// A small JSON writer for --json: objects, arrays, strings always valid
// UTF-8 with control characters escaped, integers and fixed-point numbers.
#pragma once

#include <cstdint>
#include <string>

namespace unpack {

// The JSON form of a text, quotes included. Invalid UTF-8 becomes U+FFFD.
std::string json_string(const std::string& s);

// Builds one object, member by member: {"a": 1, "b": "x"}.
struct JsonObject {
    std::string text = "{";
    bool empty = true;
};
void json_key(JsonObject& o, const char* key);
void json_add(JsonObject& o, const char* key, const std::string& value);
void json_add(JsonObject& o, const char* key, const char* value);
void json_add(JsonObject& o, const char* key, int64_t value);
void json_add(JsonObject& o, const char* key, bool value);
void json_add_null(JsonObject& o, const char* key);
// A value already in JSON form (a nested object, a number with a fraction).
void json_add_raw(JsonObject& o, const char* key, const std::string& json);
std::string json_end(JsonObject& o);

}  // namespace unpack
