#include "store/SheetWriter.h"
