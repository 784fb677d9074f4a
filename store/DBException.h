#pragma once

#include <exception>
#include <string>

namespace database {

// Failure of the project store; what() reads "Exception: " + message.
class DBException : public std::exception {
public:
    explicit DBException(std::string message) : m_what("Exception: " + message), m_message(std::move(message)) {}
    explicit DBException(const char* message) : DBException(std::string(message ? message : "")) {}
    const char* what() const noexcept override { return m_what.c_str(); }
    const std::string& message() const { return m_message; }

private:
    std::string m_what;
    std::string m_message;
};

}  // namespace database
