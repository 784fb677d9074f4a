#pragma once

#include <boost/property_tree/ptree.hpp>

#include <limits>
#include <string>
#include <vector>

// Typed readers over property trees that never fail: a missing node or a
// value that does not convert gives the caller's default.
namespace ptreeExtension {

using boost::property_tree::ptree;

template <class T>
T readValue(const ptree& tree, const std::string& path, const T& defaultValue)
{
    try {
        if (auto value = tree.get_optional<T>(path))
            return *value;
    } catch (...) {
    }
    return defaultValue;
}

int getInt(const ptree& tree, const std::string& path);
int getIntWithDefault(const ptree& tree, const std::string& path, int defaultValue);
float getFloat(const ptree& tree, const std::string& path, float defaultValue);
float getFloatOrNaN(const ptree& tree, const std::string& path);
bool getBool(const ptree& tree, const std::string& path);
std::string getString(const ptree& tree, const std::string& path);

ptree getChild(const ptree& tree, const std::string& path);
// The first child with that key, taken whole (never as a dotted path); null
// when there is none.
const ptree* childByKey(const ptree& tree, const std::string& key);
// Its text; empty when there is no such child.
std::string childTextByKey(const ptree& tree, const std::string& key);
std::vector<ptree> getChildren(const ptree& tree, const std::string& key);
std::vector<std::string> getChildStrings(const ptree& tree, const std::string& key);
std::vector<int> getChildValues(const ptree& tree, const std::string& key);

}  // namespace ptreeExtension
