#include "store/PasswordHash.h"

#include <botan/argon2.h>
#include <botan/hash.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

namespace database {

namespace {

constexpr const char* kArgon2idPrefix = "$argon2id$";
constexpr std::uint8_t kArgon2id = 2;

// Plain texts are compared through their digests so that the comparison also
// takes the same time whatever the two lengths are.
Botan::secure_vector<std::uint8_t> digest(const std::string& text)
{
    auto sha = Botan::HashFunction::create_or_throw("SHA-256");
    sha->update(text);
    return sha->final();
}

}  // namespace

std::string PasswordHash::hash(const std::string& password, const Cost& cost)
{
    return Botan::argon2_generate_pwhash(password.data(), password.size(), Botan::system_rng(), cost.parallelism,
                                         cost.memoryKiB, cost.iterations, kArgon2id);
}

bool PasswordHash::isHash(const std::string& stored)
{
    return stored.compare(0, std::char_traits<char>::length(kArgon2idPrefix), kArgon2idPrefix) == 0;
}

bool PasswordHash::verify(const std::string& password, const std::string& stored)
{
    if (isHash(stored)) {
        try {
            return Botan::argon2_check_pwhash(password.data(), password.size(), stored);
        } catch (const std::exception&) {
            return false;  // a damaged hash matches nothing
        }
    }
    const auto given = digest(password);
    const auto expected = digest(stored);
    return Botan::constant_time_compare(given.data(), expected.data(), given.size());
}

}  // namespace database
