// On Windows these declarations are the system's own.
#pragma once

#include "platform/windows.h"
