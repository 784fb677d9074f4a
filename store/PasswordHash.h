#pragma once

#include <cstddef>
#include <string>

namespace database {

// Salted slow hashes of the users' passwords (Argon2id, stored in the PHC text
// form "$argon2id$v=19$m=...,t=...,p=...$salt$hash").
class PasswordHash {
public:
    struct Cost {
        std::size_t memoryKiB;
        std::size_t iterations;
        std::size_t parallelism;
    };

    // The cost for logins in the running engine (2 passes over 64 MiB).
    static Cost interactive() { return {64 * 1024, 2, 1}; }
    // The cheapest cost Argon2 allows; for tests only.
    static Cost cheapest() { return {8, 1, 1}; }

    // A new hash with a fresh random salt.
    static std::string hash(const std::string& password, const Cost& cost);
    // True when the stored text has the form of one of our hashes; anything
    // else in the passwd column is a plain-text password of an older database.
    static bool isHash(const std::string& stored);
    // Checks a password against a stored hash or, for an older database, a
    // stored plain text. Both comparisons take time independent of where the
    // texts differ.
    static bool verify(const std::string& password, const std::string& stored);
};

}  // namespace database
