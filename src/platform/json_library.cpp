// Boost.JSON, compiled into this library rather than linked from the system,
// so that sanitizer builds instrument it like the rest of the code.
#include <boost/json/src.hpp>
