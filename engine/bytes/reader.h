// The engine's name for the bounded byte reader and writer. They live below
// the platform layer so that the platform's blob code can use them too.
#pragma once

#include "qv/byte_reader.h"
