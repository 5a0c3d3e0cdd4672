#include "lua_runner.h"
