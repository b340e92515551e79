// The DOS error number the file services return.
#pragma once

#include "support/errors.h"

namespace tvx {

// 0 (NoError) is success; the numbers are those of the program's error table.
using DosError = ErrorCode;

} // namespace tvx
