/*
 * Lenient readers for Boost property trees. The typed getters all hand readValue a fallback for
 * their type. The child helpers return copies, pointers or lists of children: getChild follows a
 * path through get_child_optional, while the others compare the keys of direct children only.
 */
#include "common/ptreeExtension.h"

#include <cmath>

namespace ptreeExtension {

int getInt(const ptree& tree, const std::string& path)
{
    // Passes -1 where getIntWithDefault passes the caller's value.
    return readValue<int>(tree, path, -1);
}

int getIntWithDefault(const ptree& tree, const std::string& path, int defaultValue)
{
    return readValue<int>(tree, path, defaultValue);
}

float getFloat(const ptree& tree, const std::string& path, float defaultValue)
{
    return readValue<float>(tree, path, defaultValue);
}

float getFloatOrNaN(const ptree& tree, const std::string& path)
{
    return readValue<float>(tree, path, std::numeric_limits<float>::quiet_NaN());
}

bool getBool(const ptree& tree, const std::string& path)
{
    return readValue<bool>(tree, path, false);
}

std::string getString(const ptree& tree, const std::string& path)
{
    return readValue<std::string>(tree, path, std::string());
}

ptree getChild(const ptree& tree, const std::string& path)
{
    // Any exception is swallowed, so both a missing path and a failed lookup give an empty tree; a
    // found child is returned as a copy.
    try {
        if (auto child = tree.get_child_optional(path))
            return *child;
    } catch (...) {
    }
    return ptree();
}

const ptree* childByKey(const ptree& tree, const std::string& key)
{
    const auto found = tree.find(key);
    // The pointer points into tree and is valid only while that child exists.
    return found == tree.not_found() ? nullptr : &found->second;
}

std::string childTextByKey(const ptree& tree, const std::string& key)
{
    const ptree* child = childByKey(tree, key);
    return child ? child->data() : std::string();
}

std::vector<ptree> getChildren(const ptree& tree, const std::string& key)
{
    std::vector<ptree> children;
    try {
        // Copies each matching child in the order the tree holds them; the key must match exactly.
        for (const auto& [name, child] : tree)
            if (name == key)
                children.push_back(child);
    } catch (...) {
    }
    return children;
}

std::vector<std::string> getChildStrings(const ptree& tree, const std::string& key)
{
    std::vector<std::string> texts;
    for (const auto& [name, child] : tree)
        if (name == key)
            texts.push_back(child.data());
    return texts;
}

std::vector<int> getChildValues(const ptree& tree, const std::string& key)
{
    std::vector<int> values;
    for (const auto& [name, child] : tree) {
        if (name != key)
            continue;
        auto value = child.get_value_optional<int>();
        if (!value)
            break;
        values.push_back(*value);
    }
    return values;
}

}  // namespace ptreeExtension
