// Compiled, not run, by the test library_function_checked_at_compile_time:
// as it stands it must compile; with WRONG_NAME (a function no header
// declares) or WRONG_TYPE (a pointer to another function's type) it must
// not. The three differ in the one line below and nothing else.
#include <cstring>

#include "util/library.hpp"

decltype(&::strlen) length = nullptr;

#if defined(WRONG_NAME)
const auto wanted = SENTRUN_LIBRARY_FUNCTION(length, sentrun_no_such_function);
#elif defined(WRONG_TYPE)
const auto wanted = SENTRUN_LIBRARY_FUNCTION(length, strcmp);
#else
const auto wanted = SENTRUN_LIBRARY_FUNCTION(length, strlen);
#endif
