#include "common/Command.h"

#include <boost/property_tree/ptree.hpp>

#include <iostream>

namespace zelvo {

std::shared_ptr<command> command::getInstance()
{
    static std::once_flag once;
    // Never destroyed: owners of commands unregister from their destructors,
    // which may run after function-local statics are gone.
    static std::shared_ptr<command>* instance = new std::shared_ptr<command>();
    std::call_once(once, [] {
        try {
            *instance = std::make_shared<command>();
        } catch (...) {
            std::cerr << "fehler";
        }
    });
    return *instance;
}

int command::registerCommand(const std::string& name, Callable callable)
{
    std::lock_guard lock(m_mutex);
    return m_commands.emplace(name, std::move(callable)).second ? 0 : -1;
}

void command::unregisterCommand(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    m_commands.erase(name);
}

int command::execute(const std::string& name, const boost::property_tree::ptree& tree)
{
    Callable callable;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_commands.find(name);
        if (it == m_commands.end())
            return -1;
        callable = it->second;
    }
    callable(tree);  // an empty callable throws std::bad_function_call
    return 0;
}

}  // namespace zelvo
