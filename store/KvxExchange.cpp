#include "store/KvxExchange.h"
