#include "qv/ui.h"
