// The whole runtime toolkit; module files include this one header (and runtime/compat.hpp
// where they need a private CPython entry point).
#pragma once

#include "runtime/core.hpp"
#include "runtime/coro.hpp"
#include "runtime/awaiting.hpp"
#include "runtime/function.hpp"
#include "runtime/module.hpp"
