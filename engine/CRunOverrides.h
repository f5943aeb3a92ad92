#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

// The command line's options for this run, as a layer over the settings
// document: they are in force while the tester runs, and the settings file
// keeps what it said of the same members (the identities and every other
// member are saved as always).
class CRunOverrides {
public:
    // overrides: settings members ("Options" by its members); its "load"
    // is merged over whichever load shape is in force (LoadOverride).
    explicit CRunOverrides(Json::Value overrides = Json::Value(Json::objectValue));

    // Puts the layer into the document, keeping what it replaces.
    void Apply(Json::Value& config);
    // The document as the file should hold it: each member of the layer
    // back as the file had it (absent when it had none).
    Json::Value Stored(const Json::Value& config) const;
    // The "load" members of the layer; an empty object when none.
    const Json::Value& LoadOverride() const { return m_load; }
    bool Empty() const { return m_overrides.empty() && m_load.empty(); }

private:
    using PATH = std::vector<std::string>;
    Json::Value m_overrides;
    Json::Value m_load{Json::objectValue};
    // What the document held at each path of the layer before Apply.
    std::vector<std::pair<PATH, std::optional<Json::Value>>> m_original;
};

// The members of over replacing those of base; base taken as empty when it
// is not an object (a load shape the settings or the policy give).
Json::Value MergeLoad(const Json::Value& base, const Json::Value& over);
