/*
 * Translates a numeric sensor type code into a sensor id, and reads a sensor type from a sensor's
 * name. Both are fixed lookups with no shared state; an unknown code gives -1, and an unknown name
 * makes the second function return false.
 */
#include "core/QxrTypeCodes.h"

#include <cstdlib>

namespace core {

int qxrSensorIdFromTypeCode(int code)
{
    // The ranges are tested before the switch, so a code such as 169, which lies between two
    // ranges and has no case, falls to the default and gives -1.
    if ((code >= 165 && code <= 168) || (code >= 170 && code <= 177))
        return 10044;
    if (code >= 135 && code <= 146)
        return 10016;
    switch (code) {
    case 1: return 10010;
    case 3: return 10005;
    case 7: return 10002;
    case 18: return 10004;
    case 20: return 10013;
    case 21: return 10035;
    case 23: case 28: return 10015;
    case 27: return 10018;
    case 30: case 64: return 10001;
    case 31: return 10006;
    case 33: case 43: return 10034;
    case 36: return 10016;
    case 40: return 10033;
    case 41: return 99000;
    case 42: return 10030;
    case 44: return 10031;
    case 53: return 10053;
    case 59: return 10054;
    case 60: return 10003;
    case 61: return 99001;
    case 63: return 10032;
    case 71: return 99002;
    case 76: return 10017;
    case 78: return 10019;
    case 83: return 10044;
    case 95: return 50968;
    case 96: return 11036;
    case 97: return 10021;
    case 98: return 10025;
    case 101: return 10007;
    case 104: return 10008;
    case 105: return 10012;
    case 106: case 107: return 10014;
    case 108: return 10011;
    case 113: case 257: return 10028;
    case 148: case 256: return 10020;
    case 149: return 10024;
    case 150: return 10043;
    case 151: return 10026;
    case 152: return 10027;
    case 153: return 10029;
    case 156: return 10041;
    case 158: case 159: return 10037;
    case 160: return 10042;
    case 161: return 10039;
    case 163: return 10036;
    case 181: return 10040;
    default: return -1;
    }
}

bool qxrSensorTypeFromName(const std::wstring& name, int& type)
{
    // A name containing this marker anywhere is accepted before the 'C' prefix rule is applied.
    if (name.find(L"VK3391") != std::wstring::npos) {
        type = 50968;
        return true;
    }
    if (name.empty() || name[0] != L'C')
        return false;
    std::string digits;
    // At most four characters after the 'C' are taken, and each wide character is narrowed by a
    // plain cast.
    for (std::size_t i = 1; i < name.size() && i <= 4; ++i)
        digits += static_cast<char>(name[i]);
    // strtol stops at the first non-digit, so "C12ab" gives 12 and type 10012, which is accepted.
    // No leading digits give 0, so the type becomes 10000 and the name is rejected.
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    type = static_cast<int>(value) + 10000;
    // The type is written even when the function returns false.
    return (type >= 10001 && type <= 10021) || (type >= 10024 && type <= 10037) || (type >= 10039 && type <= 10044) ||
           type == 10053 || type == 10054 || type == 10058 || type == 10059 || type == 11036;
}

}  // namespace core
