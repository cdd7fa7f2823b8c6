#ifndef JSON_LINES_H
#define JSON_LINES_H

// Reading a file of one JSON object a line, for the tests of the state records. A line that
// is not one JSON object fails the test and is left out.

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <fstream>
#include <string>
#include <vector>

class JsonLines {
public:
    explicit JsonLines(const std::string& path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            JsonParser* parser = json_parser_new();
            JsonNode* root = json_parser_load_from_data(parser, line.c_str(), -1, nullptr)
                                 ? json_parser_get_root(parser)
                                 : nullptr;
            if (root && JSON_NODE_HOLDS_OBJECT(root))
                mLines.push_back(json_object_ref(json_node_get_object(root)));
            else
                ADD_FAILURE() << "not one JSON object: " << line.substr(0, 200);
            g_object_unref(parser);
        }
    }
    ~JsonLines() {
        for (JsonObject* line : mLines)
            json_object_unref(line);
    }
    JsonLines(const JsonLines&) = delete;
    JsonLines& operator=(const JsonLines&) = delete;

    size_t size() const { return mLines.size(); }
    JsonObject* operator[](size_t i) const { return mLines[i]; }

private:
    std::vector<JsonObject*> mLines;
};

// A string member's text; "null" for a JSON null, "(missing)" or "(not text)" otherwise.
inline std::string jsonText(JsonObject* line, const char* name) {
    JsonNode* node = json_object_get_member(line, name);
    if (!node)
        return "(missing)";
    if (JSON_NODE_HOLDS_NULL(node))
        return "null";
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
        return "(not text)";
    return json_node_get_string(node);
}

// True when the member is a whole number.
inline bool jsonIsInteger(JsonObject* line, const char* name) {
    JsonNode* node = json_object_get_member(line, name);
    return node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_INT64;
}

#endif
