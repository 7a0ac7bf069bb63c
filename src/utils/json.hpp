// JSON as the service writes it on the wire.
//
// nlohmann::json keeps object members sorted by name (ascending byte order), which is how every map
// in a reply is written; nlohmann::ordered_json keeps insertion order, which is how records keep
// their field order. Both are written by the same rules: "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 as U+FFFD, whole numbers as integers and floating-point numbers in the shortest
// form that reads back.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace utils {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string WriteJson(const Json& value);
std::string WriteJson(const OrderedJson& value);

// Appends the JSON text of a string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a floating-point number: plain digits from 1e-6 up to below 1e21, exponent form outside;
// a value that is not finite has no JSON form and is written as null.
void AppendJsonDouble(std::string& out, double value);

// Turns every number inside `value` into a floating-point number, as JSON decoded into free maps
// keeps them.
void NumbersToDouble(Json& value);

// Parses JSON text; nullopt-like discarded value when the text is not JSON (never throws).
Json ParseJson(std::string_view text);

}  // namespace utils
