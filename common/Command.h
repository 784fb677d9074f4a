#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelvo {

// Process-wide registry of named commands, so one part of the engine can
// trigger an action owned by another without holding a reference to it.
class command {
public:
    using Callable = std::function<std::string(boost::property_tree::ptree)>;

    virtual ~command() = default;

    static std::shared_ptr<command> getInstance();

    // -1 when the name is taken (the first callable stays), else 0.
    int registerCommand(const std::string& name, Callable callable);
    // Removes a command; used by owners that die before the process ends.
    void unregisterCommand(const std::string& name);
    // -1 when no such command; otherwise runs it on this thread and returns 0.
    int execute(const std::string& name, const boost::property_tree::ptree& tree);

private:
    std::mutex m_mutex;  // guards m_commands
    std::map<std::string, Callable> m_commands;
};

}  // namespace zelvo
