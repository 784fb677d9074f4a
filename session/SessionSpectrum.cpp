#include "session/ZelDIMSessionInfo.h"
